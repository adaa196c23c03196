// The progress line through a pipe, where every count is written, and on a
// pseudo-terminal, where a few a second are shown.
#include "dromel/progress_line.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/shown_text.h"
#include "pipe_capture.h"
#include "run_tool.h"

namespace {

using dromel_test::Capture;

// A line that never counted writes nothing when it is finished, and a second finish adds nothing:
// the expected text holds only the 12345 counts of the line that was stepped. The scope ends the
// line and the console before the pipe's text is read.
TEST(ProgressLine, OneLinePerCountWhenNotOnATerminal) {
  Capture out, err;
  {
    Console console(-1, out.fd(), err.fd());
    EXPECT_FALSE(console.is_terminal());
    {
      ProgressLine none(console, "Duplicates");
      none.finish();
    }
    ProgressLine line(console, "Record Count");
    for (int i = 0; i < 12345; ++i) line.step();
    EXPECT_EQ(line.count(), 12345u);
    line.finish();
    line.finish();
  }
  EXPECT_EQ(out.text(), dromel_test::progress_lines("Record Count", 12345));
}

// Where two long texts first differ, with a little of each around it.
std::string first_difference(const std::string& got, const std::string& expected) {
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  // Starts up to 40 bytes before the difference: at byte 100 the 80 bytes shown are 60 to 139, at
  // byte 12 they start at 0. Where one text is the start of the other, `at` is the shorter one's
  // size, so `from` is never past the end of either and substr does not throw.
  const std::size_t from = at < 40 ? 0 : at - 40;
  std::string message = "sizes " + std::to_string(got.size()) + " and " +
                        std::to_string(expected.size()) + ", first difference at byte " +
                        std::to_string(at) + ": got \"";
  append_shown(std::string_view(got).substr(from, 80), message);
  message += "\", expected \"";
  append_shown(std::string_view(expected).substr(from, 80), message);
  return message + "\"";
}

TEST(ProgressLine, OffATerminalEveryLineIsWrittenAcrossEveryCarry) {
  // Each line counts to `last` in advances of the `chunks` sizes in turn, 0
  // standing for a single step; `between` is printed after every advance.
  struct Case {
    std::string_view text;
    std::uint64_t last;
    // Used round and round until `last` is reached, so it must not be empty unless `last` is 0,
    // where the loop never runs and just the closing newline is expected.
    std::vector<std::uint64_t> chunks;
    std::string_view between;
  };
  // The sizes put a new digit at different places: {9'999, 1} reaches 10000 by an advance of its
  // own, {9'998, 2} in the middle of one, and {1'000'000, 0} goes on from a carry with a single
  // step.
  const Case cases[] = {
      {"Record Count", 2'000'123, {1, 7, 99, 100, 101, 12345, 0, 65536, 9999, 10000, 10001, 0, 3}, ""},
      {"Duplicates", 0, {1}, ""},
      {"Duplicates", 1'000'001, {1'000'001}, "\n"},
      {"Records Rewritten", 123'456, {0}, ""},
      {"N", 1'100'050, {3, 250'000, 1}, "|"},
      {"Record Count", 10'000, {9'999, 1}, "\n"},
      {"Record Count", 30'001, {9'998, 2, 9'999, 1, 10'000, 0, 1}, "x"},
      {"Records Rewritten", 99'999, {99'999}, ""},
      {"Records Rewritten", 100'000, {99'999, 1}, ""},
      {"Record Count", 1'010'101, {1'000'000, 0, 10'099, 1}, "ab"},
  };
  Capture out, err;
  std::string expected;
  {
    Console console(-1, out.fd(), err.fd());
    for (const Case& c : cases) {
      ProgressLine line(console, c.text);
      std::size_t next_chunk = 0;
      for (std::uint64_t counted = 0; counted < c.last;) {
        const std::uint64_t chunk = c.chunks[next_chunk++ % c.chunks.size()];
        if (chunk == 0) {
          line.step();
          expected.append(c.text).append(" -> ").append(std::to_string(++counted)).append("\r");
          continue;
        }
        // The last chunk is cut to what remains: with {3, 250'000, 1} and 1'100'050, the count
        // stands at 1'000'019 when 250'000 comes round again, and advances by 100'031.
        const std::uint64_t steps = std::min(chunk, c.last - counted);
        line.advance(steps);
        for (std::uint64_t k = 0; k < steps; ++k) {
          expected.append(c.text).append(" -> ").append(std::to_string(++counted)).append("\r");
        }
        // Printed through the same console, this must land after the last count of its advance and
        // before the first of the next.
        console.print(c.between);
        expected += c.between;
      }
      EXPECT_EQ(line.count(), c.last) << c.text;
      line.finish();
      console.print("\n");
      expected += '\n';
    }
  }
  const std::string got = out.text();
  // Compared as a bool because the texts run to tens of megabytes, which EXPECT_EQ would print
  // whole on a failure.
  EXPECT_TRUE(got == expected) << first_difference(got, expected);
}

TEST(ProgressLine, OnATerminalAStepAfterFinishShowsItsOwnCount) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // The terminal side can be opened only after grantpt and unlockpt; O_NOCTTY keeps it from
  // becoming the test process's controlling terminal.
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  Capture err;
  {
    Console console(-1, terminal, err.fd());
    ASSERT_TRUE(console.is_terminal());
    ProgressLine line(console, "N");
    for (int i = 0; i < 3; ++i) line.step();  // 1 shown at once, the rest within the interval
    line.finish();                            // 3 shown
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    line.step();  // past the interval: 4 shown
    EXPECT_EQ(line.count(), 4u);
    line.finish();
  }
  ::close(terminal);
  std::string shown;
  char buffer[4096];
  pollfd ready{master, POLLIN, 0};
  // Ends when nothing arrives for 100 ms, or when the closed terminal side leaves a hangup with no
  // data to read.
  while (::poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN) != 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  // Only the end is compared, since a slow machine may show 2 as well. A finish that repeated the
  // 4 already shown would fail here.
  EXPECT_TRUE(shown.ends_with("N -> 3\rN -> 4\r")) << shown;
  EXPECT_EQ(shown.find("N -> 5"), std::string::npos) << shown;
}

}  // namespace
