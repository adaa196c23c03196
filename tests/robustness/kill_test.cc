// A run of a million records stopped at random moments, while it converts,
// sorts and rewrites: DROMEL.DAT is always the old file or the complete new
// one, and the next run goes on from there.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// What a run is doing, as its open files show.
enum class Phase { starting_or_ending, converting, sorting, rewriting };

Phase phase_of(pid_t pid, const std::filesystem::path& dir) {
  const std::string prefix = dir.string() + "/";
  Phase phase = Phase::starting_or_ending;
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (error || !target.starts_with(prefix)) continue;
    const std::string name = target.substr(prefix.size());
    if (name == "LIST.TXT") return Phase::converting;
    if (name != "DROMEL.DAT") return Phase::rewriting;  // the new file, or the old one replaced
    phase = Phase::sorting;
  }
  return phase;
}

// Polls until `done` holds, or a minute has passed in case the run is stuck.
template <typename Done>
void wait_until(Done done) {
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(Micros(100));
}

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::starting_or_ending: return "starting or ending";
    case Phase::converting: return "converting";
    case Phase::sorting: return "sorting";
    case Phase::rewriting: return "rewriting";
  }
  return "";
}

class Kills : public ::testing::Test {
 protected:
  // One list of a million records appended to a data file of 100,000 with a
  // partial record at its end, and the file an uninterrupted run makes.
  static void SetUpTestSuite() {
    source_ = new Scratch;
    source_->write("LIST.TXT", make_list("K", 100000, 10));
    source_->write("OLD.TXT", make_list("OLD", 10000, 10));
    ASSERT_EQ(run_dromel(source_->path(), answers("OLD.TXT", 'n')).status, 0);
    old_whole_ = source_->read("DROMEL.DAT");
    old_ = old_whole_ + "OLD";
    source_->write("DROMEL.DAT", old_);

    Scratch reference;
    prepare(reference);
    const auto start = Clock::now();
    StartedRun run(reference.path(), answers("LIST.TXT", 'a'), {.out = Output::discard});
    wait_until([&] { return phase_of(run.pid(), reference.path()) == Phase::rewriting; });
    rewrite_start_ = std::chrono::duration_cast<Micros>(Clock::now() - start);
    ASSERT_EQ(run.wait().status, 0);
    run_length_ = std::chrono::duration_cast<Micros>(Clock::now() - start);
    new_ = reference.read("DROMEL.DAT");
    ASSERT_NE(new_, old_whole_);
  }

  static void TearDownTestSuite() { delete source_; }

  // Whether DROMEL.DAT is no longer the file the run started with.
  static bool replaced(const Scratch& dir) {
    std::error_code error;
    return std::filesystem::file_size(dir / "DROMEL.DAT", error) != old_.size();
  }

  static void prepare(const Scratch& dir) {
    std::filesystem::create_hard_link(*source_ / "LIST.TXT", dir / "LIST.TXT");
    dir.write("DROMEL.DAT", old_);
  }

  // Stops runs with `signal_number` at random moments, checking each time
  // the invariant and that a later run succeeds.
  void stop_runs(int signal_number, int runs) {
    std::mt19937 random(20240 + signal_number);
    std::map<std::string, int> tally;
    for (int i = 0; i < runs; ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      Scratch dir;
      prepare(dir);
      StartedRun run(dir.path(), answers("LIST.TXT", 'a'), {.out = Output::discard});
      // A third of the runs are stopped before the rewrite, a third during
      // it and a third once the new file is in place, however long each
      // stretch takes on this machine.
      auto start = Clock::now();
      Micros latest = rewrite_start_;
      if (i % 3 == 1) {
        wait_until([&] { return phase_of(run.pid(), dir.path()) == Phase::rewriting || replaced(dir); });
        start = Clock::now();
        latest = run_length_ - rewrite_start_;
      } else if (i % 3 == 2) {
        wait_until([&] { return replaced(dir); });
        latest = Micros(0);
      }
      std::this_thread::sleep_until(
          start + Micros(std::uniform_int_distribution<long>(0, latest.count())(random)));
      run.signal(SIGSTOP);
      const Phase phase = phase_of(run.pid(), dir.path());
      run.signal(signal_number);
      run.signal(SIGCONT);
      const RunResult result = run.wait();

      const std::string bytes = dir.read("DROMEL.DAT");
      const bool is_old = bytes == old_, is_new = bytes == new_;
      ++tally[std::string(phase_name(phase)) + (is_new ? " -> new file" : " -> old file")];
      EXPECT_TRUE(is_old || is_new) << "DROMEL.DAT of " << bytes.size() << " bytes";
      if (result.status == 0) {
        EXPECT_TRUE(is_new);
      } else if (signal_number == SIGKILL) {
        EXPECT_EQ(result.signal, SIGKILL);
      } else {
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 128 + signal_number) << result.err;
        EXPECT_EQ(result.err, "");
      }
      // Only a run killed outright may leave files, under names that say what they are.
      for (const std::string& name : dir.names()) {
        const bool leftover = name.starts_with("DROMEL.DAT-unfinished-") ||
                              name.starts_with("DROMEL.DAT-previous-");
        EXPECT_TRUE(name == "LIST.TXT" || name == "DROMEL.DAT" ||
                    (leftover && signal_number == SIGKILL))
            << "left behind: " << name;
      }

      // The next run goes on from whichever file is there and clears up.
      dir.write("EMPTY.TXT", "");
      const RunOptions quiet{.binary = kDromel, .env = {}, .kept_out = 0};
      const RunResult later = run_dromel(dir.path(), answers("EMPTY.TXT", 'a'), quiet);
      EXPECT_EQ(later.status, 0) << later.err;
      EXPECT_TRUE(dir.read("DROMEL.DAT") == (is_new ? new_ : old_whole_));
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "EMPTY.TXT", "LIST.TXT"}));
    }
    std::cout << "runs stopped by signal " << signal_number << ":";
    for (const auto& [what, count] : tally) std::cout << " " << what << " " << count << ";";
    std::cout << "\n";
  }

  static inline Scratch* source_ = nullptr;
  static inline std::string old_, old_whole_, new_;
  static inline Micros rewrite_start_{}, run_length_{};
};

TEST_F(Kills, KilledRunLeavesTheOldOrTheCompleteNewFile) { stop_runs(SIGKILL, 30); }

TEST_F(Kills, InterruptedRunLeavesTheOldOrTheNewFileAndNothingElse) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    stop_runs(signal_number, 9);
  }
}

}  // namespace
}  // namespace dromel_test
