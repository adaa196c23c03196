// Runs through a FUSE view of a folder (bindfs) beside runs through the
// folder itself. The folder's lock is each view's own there; the runs take
// turns all the same, by a lock that every view sees, so that every run
// that ends with status 0 keeps its records, and no run's clearing of what
// killed runs left removes the new file of a run that is alive. A view
// keeps what it last saw of a name for a moment: a run through it that
// finds the file it read changed once it is done ends with status 1
// instead.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "os_config.h"
#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 40;

// Runs a command line through the shell; its status.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bindfs view of `real` mounted on `view` for as long as this lives;
// `why_not` says why not where it cannot be.
class BindfsView {
 public:
  BindfsView(const fs::path& real, const fs::path& view) : view_(view) {
    if (shell("command -v bindfs >/dev/null 2>&1") != 0) {
      why_not_ = "bindfs is not installed (scripts/deps.sh bindfs installs it)";
      return;
    }
    fs::create_directories(view);
    if (shell("bindfs '" + real.string() + "' '" + view.string() + "' >/dev/null 2>&1") != 0) {
      why_not_ = "bindfs cannot mount here (no /dev/fuse, or no right to mount)";
      return;
    }
    mounted_ = true;
  }
  ~BindfsView() {
    if (mounted_) {
      (void)shell("fusermount3 -u '" + view_.string() + "' 2>/dev/null || fusermount -u '" + view_.string() +
                  "' 2>/dev/null || umount '" + view_.string() + "'");
    }
  }
  BindfsView(const BindfsView&) = delete;
  BindfsView& operator=(const BindfsView&) = delete;

  const std::string& why_not() const { return why_not_; }

 private:
  fs::path view_;
  bool mounted_ = false;
  std::string why_not_;
};

// The records of a data file, each its 54 bytes.
std::set<std::string> records_of(const std::string& bytes) {
  std::set<std::string> records;
  for (std::size_t at = 0; at + 54 <= bytes.size(); at += 54) records.insert(bytes.substr(at, 54));
  return records;
}

TEST(FuseView, RunsThroughAViewAndThroughTheFolderLoseNoRecords) {
  if (!DROMEL_HAVE_ABSTRACT_SOCKET) GTEST_SKIP() << "runs through views take turns only on Linux";
  Scratch dir;
  const fs::path real = dir / "real", view = dir / "view";
  fs::create_directory(real);
  const BindfsView mounted(real, view);
  if (!mounted.why_not().empty()) GTEST_SKIP() << mounted.why_not();

  const std::string base = make_list("BASE", 50, 4);
  dir.write("real/BASE.TXT", base);
  ASSERT_EQ(run_dromel(real, "", {.args = {"-nq", "BASE.TXT"}}).status, 0);
  std::vector<std::string> lists;
  for (int i = 0; i < kRuns; ++i) {
    lists.push_back(make_list("R" + std::to_string(i) + "K", 40, 5));
    dir.write("real/LIST" + std::to_string(i) + ".TXT", lists.back());
  }
  std::vector<std::unique_ptr<StartedRun>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<StartedRun>(
        i % 2 == 0 ? real : view, "", StartOptions{.run = {.args = {"-aq", "LIST" + std::to_string(i) + ".TXT"}}}));
  }
  std::vector<RunResult> results;
  for (auto& run : runs) results.push_back(run->wait());

  const std::set<std::string> kept = records_of(dir.read("real/DROMEL.DAT"));
  int succeeded = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i) + (i % 2 == 0 ? ", through the folder" : ", through the view"));
    const RunResult& result = results[i];
    if (result.status == 0) {
      ++succeeded;
      Scratch alone;
      alone.write("LIST.TXT", lists[i]);
      ASSERT_EQ(run_dromel(alone.path(), "", {.args = {"-nq", "LIST.TXT"}}).status, 0);
      const std::set<std::string> mine = records_of(alone.read("DROMEL.DAT"));
      EXPECT_TRUE(std::includes(kept.begin(), kept.end(), mine.begin(), mine.end()))
          << "a record of a run that ended with status 0 is gone";
      continue;
    }
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(i % 2, 1) << "a run through the folder itself failed";
    EXPECT_TRUE(result.err.ends_with("dromel: DROMEL.DAT: changed by another program while the run read it\n"))
        << result.err;
  }
  const std::string waiting = "dromel: DROMEL.DAT: waiting for another run to finish with it\n";
  for (const RunResult& result : results) {
    EXPECT_TRUE(result.status != 0 || result.err.empty() || result.err == waiting) << result.err;
  }
  // Most take turns and succeed; a view's stale look fails few.
  EXPECT_GE(succeeded, kRuns * 3 / 4);
  for (const std::string& name : folder_names(real)) {
    EXPECT_TRUE(name == "DROMEL.DAT" || name.ends_with(".TXT")) << "left behind: " << name;
  }
  expect_rewritten_data_file(dir.read("real/DROMEL.DAT"));
  std::cout << succeeded << " of " << kRuns << " runs ended with status 0\n";
}

}  // namespace
}  // namespace dromel_test
