// Every call through the OS seam that a run makes is failed in turn, on a
// real run of the test build: the run must say so and leave DROMEL.DAT as it
// was, with nothing else left in the folder.
#include <gtest/gtest.h>

#include <iostream>

#include "robustness.h"

namespace dromel_test {
namespace {

using namespace std::string_literals;

struct Scenario {
  const char* name;
  char mode;
  bool data_file_exists;
};

constexpr Scenario kScenarios[] = {
    {"append to a data file", 'a', true},
    {"new data file over an old one", 'n', true},
    {"append with no data file yet", 'a', false},
};

struct Point {
  const char* name;
  const char* reason;  // what the message on standard error must say
};

constexpr Point kPoints[] = {
    {"read", "Input/output error"},   {"write", "Input/output error"},
    {"sync", "Input/output error"},   {"rename", "Input/output error"},
    {"allocate", "memory"},
};

// Two records and the first bytes of a third, as a run killed while
// appending in an older version could leave it.
std::string old_data_file() {
  return record_image("OLD1", "T1", "1234.00", "Old one ") +
         record_image("OLD2", "T2", "5678.00", "Old two ") + std::string("OLD", 3);
}

// Enough records for several write blocks and a list of several read blocks.
const std::string& big_list() {
  static const std::string list = make_list("K", 20000, 4);
  return list;
}

TEST(FaultInjection, EveryFailedCallLeavesTheDataFileAsItWas) {
  long injected = 0;
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    const std::string old_bytes = scenario.data_file_exists ? old_data_file() : "";
    auto prepare = [&](const Scratch& dir) {
      dir.write("LIST.TXT", big_list());
      if (scenario.data_file_exists) dir.write("DROMEL.DAT", old_bytes);
    };

    Scratch reference;
    prepare(reference);
    ASSERT_EQ(run_dromel(reference.path(), answers("LIST.TXT", scenario.mode)).status, 0);
    const std::string new_bytes = reference.read("DROMEL.DAT");

    for (const Point& point : kPoints) {
      for (long call = 1;; ++call) {
        SCOPED_TRACE(std::string(point.name) + ":" + std::to_string(call));
        ASSERT_LT(call, 1000) << "the run never got past its faults";
        Scratch dir;
        prepare(dir);
        const RunResult run =
            run_dromel(dir.path(), answers("LIST.TXT", scenario.mode),
                       {.binary = kDromelFaulty,
                        .env = {"DROMEL_FAULT=" + std::string(point.name) + ":" +
                                std::to_string(call)}});
        if (run.status == 0) {
          // The run made fewer calls than that: the fault was never hit.
          EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), new_bytes));
          break;
        }
        ++injected;
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.starts_with("dromel: ")) << run.err;
        EXPECT_NE(run.err.find(point.reason), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        if (scenario.data_file_exists) {
          EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), old_bytes));
        } else {
          // The lock needed the file; a failed run takes it away again.
          EXPECT_FALSE(dir.exists("DROMEL.DAT"));
        }
        const auto names = dir.names();
        for (const std::string& name : names) {
          EXPECT_TRUE(name == "LIST.TXT" || name == "DROMEL.DAT") << "left behind: " << name;
        }
      }
    }
  }
  std::cout << "faults injected: " << injected << "\n";
}

// Each message names the step of the rewrite that failed.
TEST(FaultInjection, EachFailureNamesItsStep) {
  const struct {
    const char* fault;
    const char* message;
  } cases[] = {
      {"write:1", "dromel: DROMEL.DAT: cannot write the new file: Input/output error\n"},
      {"sync:1", "dromel: DROMEL.DAT: cannot sync the new file to disk: Input/output error\n"},
      {"rename:1", "dromel: DROMEL.DAT: cannot put the new file in place: Input/output error\n"},
      {"sync:2", "dromel: DROMEL.DAT: cannot sync the data file's folder: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Scratch dir;
    dir.write("LIST.TXT", "K1 T1 L\n 1.5\n");
    dir.write("DROMEL.DAT", old_data_file());
    const RunResult run = run_dromel(dir.path(), answers("LIST.TXT", 'a'),
                                     {.binary = kDromelFaulty, .env = {"DROMEL_FAULT="s + c.fault}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), old_data_file()));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  }
}

// Memory that runs out where the standard library allocates, which throws
// rather than failing a call: the same way back as every other failure.
TEST(FaultInjection, MemoryRunningOutLeavesTheFolderAsItWas) {
  if (!kPeakMemoryCounts) GTEST_SKIP() << "a memory limit means nothing under AddressSanitizer";
  // A line of 60 MiB, which no run holds in 80 MB of address space.
  const std::string list = "K1 T1 " + std::string(60 << 20, 'x') + "\n 1.5\n";
  for (const bool data_file_exists : {false, true}) {
    SCOPED_TRACE(data_file_exists ? "a data file before" : "no data file before");
    Scratch dir;
    dir.write("LIST.TXT", list);
    if (data_file_exists) dir.write("DROMEL.DAT", old_data_file());
    const RunResult run =
        run_dromel(dir.path(), answers("LIST.TXT", 'a'),
                   {.binary = "/bin/sh", .args = {"-c", "ulimit -v 80000 && exec \"$0\"", kDromel}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "dromel: not enough memory\n");
    if (data_file_exists) {
      EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), old_data_file()));
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
    } else {
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"LIST.TXT"}));
    }
  }
}

}  // namespace
}  // namespace dromel_test
