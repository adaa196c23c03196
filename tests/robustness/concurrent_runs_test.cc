// Several runs at once appending to one DROMEL.DAT: each waits for the one
// before it, and no run loses the records of another.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <vector>

#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

constexpr int kRounds = 12;
constexpr int kRunsAtOnce = 8;
constexpr const char* kWaiting = "dromel: DROMEL.DAT: waiting for another run to finish with it\n";

TEST(ConcurrentRuns, EveryRecordOfEveryRunIsKept) {
  Scratch dir, reference;
  std::string all_lists = make_list("BASE", 100, 10);
  dir.write("BASE.TXT", all_lists);
  ASSERT_EQ(run_dromel(dir.path(), answers("BASE.TXT", 'n')).status, 0);

  int waits = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<StartedRun>> runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      const std::string name = "LIST" + std::to_string(i) + ".TXT";
      const std::string list =
          make_list("R" + std::to_string(round) + "N" + std::to_string(i) + "K", 500, 10);
      dir.write(name, list);
      all_lists += list;
      runs.push_back(std::make_unique<StartedRun>(dir.path(), answers(name, 'a'),
                                                  StartOptions{.out = Output::discard}));
    }
    for (auto& run : runs) {
      const RunResult result = run->wait();
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(result.err.empty() || result.err == kWaiting) << result.err;
      waits += !result.err.empty();
    }

    // The same records converted by one run alone.
    reference.write("ALL.TXT", all_lists);
    ASSERT_EQ(run_dromel(reference.path(), answers("ALL.TXT", 'n')).status, 0);
    ASSERT_TRUE(same_bytes(dir.read("DROMEL.DAT"), reference.read("DROMEL.DAT")));
  }
  for (const std::string& name : dir.names()) {
    EXPECT_TRUE(name == "DROMEL.DAT" || name.ends_with(".TXT")) << "left behind: " << name;
  }
  std::cout << kRounds << " rounds of " << kRunsAtOnce << " runs at once; " << waits
            << " runs waited for another\n";
}

}  // namespace
}  // namespace dromel_test
