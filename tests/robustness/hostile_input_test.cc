// Lists and data files that no one would write by hand: random bytes, and
// records whose fields have no zero bytes. Every run ends with a documented
// status, a data file in record order, and memory in proportion to its input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "record/data_record.h"
#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

std::string random_bytes(std::mt19937& random, std::size_t size, char low = 0, char high = -1) {
  std::uniform_int_distribution<int> byte(static_cast<unsigned char>(low),
                                          static_cast<unsigned char>(high));
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(random));
  return bytes;
}

// The rewritten file a data file must give, worked out the plain way: the
// whole records in a stable sort by record order, the newest of each group of
// duplicates, none with the drop mark.
std::string reference_rewrite(std::string_view data) {
  const auto records = as_records(std::as_bytes(std::span(data.data(), data.size())));
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_records(records[a], records[b]) < 0;
  });
  std::string kept;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const DataRecord& record = records[order[i]];
    const bool newest = i + 1 == order.size() || compare_records(record, records[order[i + 1]]) != 0;
    if (newest && !has_drop_mark(record)) {
      kept.append(reinterpret_cast<const char*>(&record), kRecordSize);
    }
  }
  return kept;
}

// The dump's check agrees that nothing is left for a rewrite to do: it may
// report only fields without a zero byte, copied as they stood. Its report is
// read a piece at a time, so that this process stays small: a run started
// from it counts this process's memory in its own peak.
void expect_nothing_left_to_rewrite(const Scratch& dir) {
  StartedRun check(dir.path(), "",
                   {.run = {.binary = kDromelDump, .args = {"--check"}}, .out = Output::piped});
  std::string line;
  bool reported = false;
  char buffer[4096];
  for (ssize_t got; (got = ::read(check.output(), buffer, sizeof buffer)) > 0;) {
    for (const char c : std::string_view(buffer, static_cast<std::size_t>(got))) {
      if (c != '\n') {
        line += c;
        continue;
      }
      EXPECT_NE(line.find(": no zero byte in "), std::string::npos) << line;
      line.clear();
      reported = true;
    }
  }
  const RunResult result = check.wait();
  EXPECT_EQ(result.status, reported ? 1 : 0) << result.err;
  EXPECT_EQ(line, "");
}

// Runs the tool on LIST.TXT in `dir` and checks what every run must do.
RunResult run_checked(const Scratch& dir, char mode, std::size_t input_size) {
  StartedRun run(dir.path(), answers("LIST.TXT", mode), {.out = Output::discard});
  const RunResult result = run.wait();
  EXPECT_TRUE(result.status == 0 || result.status == 3) << result.status << ": " << result.err;
  expect_rewritten_data_file(dir.read("DROMEL.DAT"));
  expect_nothing_left_to_rewrite(dir);
  if (kPeakMemoryCounts) {
    const long allowance_kib = 32 << 10;
    EXPECT_LT(run.max_rss_kib(), static_cast<long>(4 * input_size / 1024) + allowance_kib);
  }
  return result;
}

TEST(HostileInput, RandomBytesAsTheList) {
  std::mt19937 random(7);
  for (const char mode : {'n', 'a'}) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string("mode ") + mode + ", list " + std::to_string(i));
      Scratch dir;
      // Mostly text with line feeds among the random bytes, and once no text
      // at all: its zero bytes make it no list, and the run is refused.
      std::string list = random_bytes(random, 1 << 20, i == 0 ? '\0' : '\1');
      // Without zero bytes, and without a Ctrl-Z, which would end the text
      // within its first few hundred bytes.
      if (i > 0) std::replace(list.begin(), list.end(), '\x1a', '\x1b');
      if (i == 0) {
        dir.write("LIST.TXT", list);
        const RunResult refused = StartedRun(dir.path(), answers("LIST.TXT", mode)).wait();
        EXPECT_EQ(refused.status, 1);
        // The lines up to the zero byte's, its text before the zero byte
        // included, are told first.
        EXPECT_NE(refused.err.find("dromel: LIST.TXT: not a text file: a zero byte in line "), std::string::npos)
            << refused.err;
        EXPECT_FALSE(dir.exists("DROMEL.DAT"));
        continue;
      }
      {
        const std::string text = "K1 T1 x\n 1.5 2'3\n";
        std::uniform_int_distribution<std::size_t> at(0, list.size() - text.size());
        for (int n = 0; n < 20000; ++n) list.replace(at(random), text.size(), text);
      }
      dir.write("LIST.TXT", list);
      if (mode == 'a') dir.write("DROMEL.DAT", record_image("OLD", "T", "1000.00", "old"));
      run_checked(dir, mode, list.size());
      if (i > 0) {
        EXPECT_GT(dir.read("DROMEL.DAT").size(), kRecordSize);
      }
    }
  }
}

struct DataFileCase {
  const char* name;
  char low, high;  // the range of the random bytes
};

constexpr DataFileCase kDataFiles[] = {
    {"random bytes", '\0', '\xff'},
    {"printable records without a single zero byte", '!', '~'},
    {"fields of digits and points", '-', '9'},
};

TEST(HostileInput, RandomDataFilesAreSortedAsTheyStand) {
  std::mt19937 random(11);
  for (const DataFileCase& test : kDataFiles) {
    SCOPED_TRACE(test.name);
    Scratch dir;
    std::string data = random_bytes(random, 20000 * kRecordSize + 17, test.low, test.high);
    // Copies of earlier records, so that there are duplicates to drop.
    for (std::size_t i = 1; i < 20000; i += 7) {
      data.replace(i * kRecordSize, kRecordSize, data, (i / 2) * kRecordSize, kRecordSize);
    }
    dir.write("DROMEL.DAT", data);
    dir.write("LIST.TXT", "");
    const RunResult result = run_checked(dir, 'a', data.size());
    // The 17 bytes at the end fill no record, and the run says so.
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.err, "dromel: DROMEL.DAT: 17 bytes at the end fill no record; left out\n");
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), reference_rewrite(data)));
  }
}

}  // namespace
}  // namespace dromel_test
