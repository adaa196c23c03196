// Lists of one endless line, tens of MiB without a line feed where it
// matters: each line is read whole, gives the records its class says, and
// costs memory in proportion to its length.
#include <gtest/gtest.h>

#include <iostream>

#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

constexpr std::size_t kLength = 40 << 20;

std::string endless(char c = 'x') { return std::string(kLength, c); }

struct Case {
  const char* name;
  std::string (*list)();
  int status;
  std::string data_file;  // what DROMEL.DAT holds afterwards
};

const Case kCases[] = {
    {"a header line whose label never ends", [] { return "K1 T1 " + endless() + "\n 1.5\n"; }, 0,
     record_image("K1", "T1", "1500.00", std::string(25, 'x'))},
    {"a key that never ends, and no line feed", [] { return "K" + endless(); }, 3, ""},
    {"a value line of one number that never ends", [] { return "K1 T1 L\n " + endless('7'); }, 3,
     ""},
    {"a line that is ignored", [] { return "*" + endless() + "\nK1 T1 L\n 2\n"; }, 0,
     record_image("K1", "T1", "2000.00", "L")},
    {"a zero byte, which makes the list no text, before a line that never ends",
     [] { return "K1 T1 L" + std::string(1, '\0') + endless() + "\n 3\n"; }, 1, ""},
    {"zero bytes that pad the end and never end",
     [] { return "K1 T1 L\n 3\n" + std::string(endless().size(), '\0'); }, 0,
     record_image("K1", "T1", "3000.00", "L")},
};

TEST(EndlessLine, IsReadWholeInBoundedMemory) {
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    Scratch dir;
    // The list leaves this process's memory before the run starts, since a
    // child's peak memory counts what it shared with this process before exec.
    std::size_t list_size;
    {
      const std::string list = test.list();
      list_size = list.size();
      dir.write("LIST.TXT", list);
    }
    StartedRun run(dir.path(), answers("LIST.TXT", 'n'));
    const RunResult result = run.wait();
    EXPECT_EQ(result.status, test.status) << result.err;
    // A run that fails leaves no DROMEL.DAT where there was none.
    EXPECT_TRUE(test.status == 1 ? !dir.exists("DROMEL.DAT") : same_bytes(dir.read("DROMEL.DAT"), test.data_file));
    std::cout << test.name << ": peak memory " << run.max_rss_kib() / 1024 << " MiB for a list of "
              << list_size / (1 << 20) << " MiB\n";
    if (kPeakMemoryCounts) {
      EXPECT_LT(run.max_rss_kib(), static_cast<long>(4 * list_size / 1024) + (32 << 10));
    }
    if (test.status == 3) {
      EXPECT_TRUE(result.err.starts_with("LIST.TXT:")) << result.err.substr(0, 200);
      EXPECT_LT(result.err.size(), 200u);
    }
  }
}

// A Ctrl-Z ends the text: what follows it is never the list's, however long
// it goes on without a line feed, and is not held, on any number of CPUs.
struct AfterEndCase {
  const char* name;
  std::string (*list)();
};

const AfterEndCase kAfterEndCases[] = {
    {"no line feed after the Ctrl-Z", [] { return "K1 T1 L\n 1.5\n\x1a" + endless(); }},
    {"a Ctrl-Z in a value line", [] { return "K1 T1 L\n 1.5\x1a" + endless(); }},
    {"a line feed some way after the Ctrl-Z",
     [] { return "K1 T1 L\n 1.5\n\x1a" + std::string(3 << 20, 'y') + "\n" + endless(); }},
};

TEST(EndlessLine, AfterCtrlZIsNotHeld) {
  for (const AfterEndCase& test : kAfterEndCases) {
    Scratch dir;
    std::size_t list_size;
    {
      const std::string list = test.list();
      list_size = list.size();
      dir.write("LIST.TXT", list);
    }
    for (const unsigned cpus : {1u, 2u, usable_cpus()}) {
      SCOPED_TRACE(std::string(test.name) + ", " + std::to_string(cpus) + " CPUs");
      const MeasuredRun run = new_file_on_cpus(dir.path(), cpus);
      EXPECT_EQ(run.result.status, 0) << run.result.err;
      EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), record_image("K1", "T1", "1500.00", "L")));
      std::cout << test.name << ", " << cpus << " CPUs: peak memory " << run.max_rss_kib / 1024
                << " MiB for a list of " << list_size / (1 << 20) << " MiB\n";
      // Held whole, the list would take all of it.
      if (kPeakMemoryCounts) {
        EXPECT_LT(run.max_rss_kib, static_cast<long>(list_size / 2 / 1024));
      }
    }
  }
}

}  // namespace
}  // namespace dromel_test
