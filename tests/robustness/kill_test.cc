// A run of a million records stopped at random moments, while it converts,
// sorts and rewrites: DROMEL.DAT is always the old file or the complete new
// one, and the next run goes on from there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// What a run that appends to the old file, with its partial record, says.
constexpr const char* kPartialLeftOut = "dromel: DROMEL.DAT: 3 bytes at the end fill no record; left out\n";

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

// Whether process `pid` has a handler of its own for `signal_number`.
bool catches(pid_t pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) {
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      return (caught >> (signal_number - 1) & 1) != 0;
    }
  }
  return false;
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
    // Status 3: the run leaves out the partial record, and says so.
    const RunResult whole = run.wait();
    ASSERT_EQ(whole.status, 3);
    ASSERT_EQ(whole.err, kPartialLeftOut);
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
      // Until the tool has taken the signal in hand, it ends the process as
      // it ends any other, before anything is done: on a busy machine or a
      // single CPU that takes a while from the fork.
      if (signal_number != SIGKILL) {
        wait_until([&] { return catches(run.pid(), signal_number); });
      }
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
      if (result.status == 3) {
        EXPECT_TRUE(is_new);
      } else if (signal_number == SIGKILL) {
        EXPECT_EQ(result.signal, SIGKILL);
      } else {
        // Stopped before the new file was in place, the run says so; after,
        // it ends as it would have.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, is_new ? 3 : 128 + signal_number) << result.err;
        // The partial record is named once it is left out, unless the stop
        // came first.
        EXPECT_TRUE(result.err == "" || (is_new && result.err == kPartialLeftOut)) << result.err;
      }
      // Only a run killed outright may leave files, under names that say what they are.
      for (const std::string& name : dir.names()) {
        const bool leftover = name.starts_with("DROMEL.DAT.dromel~new~") ||
                              name.starts_with("DROMEL.DAT.dromel~old~");
        EXPECT_TRUE(name == "LIST.TXT" || name == "DROMEL.DAT" ||
                    (leftover && signal_number == SIGKILL))
            << "left behind: " << name;
      }

      // The next run goes on from whichever file is there and clears up.
      dir.write("EMPTY.TXT", "");
      const RunOptions quiet{.binary = kDromel, .env = {}, .kept_out = 0};
      const RunResult later = run_dromel(dir.path(), answers("EMPTY.TXT", 'a'), quiet);
      // From the old file, it leaves out the partial record, and says so.
      EXPECT_EQ(later.status, is_new ? 0 : 3) << later.err;
      // A run that took the signal handed its locks on before it ended; one
      // killed outright leaves that to the system, which may take a moment.
      if (signal_number != SIGKILL) {
        EXPECT_EQ(later.err.find("waiting for another run"), std::string::npos) << later.err;
      }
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

// Every signal whose default is to end the process and that comes from
// outside it: it stops a run as Ctrl-C does.
std::vector<int> stop_signals() {
  return {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM,
          SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX};
}

std::string signal_name(int number) {
  if (number >= SIGRTMIN && number <= SIGRTMAX) return "real-time signal " + std::to_string(number);
  return strsignal(number);
}

// A run that waits for its list to come through a pipe, stopped meanwhile:
// the data file it made only for the lock goes too.
TEST(StoppedRun, WhileReadingTheListLeavesTheFolderAsItWas) {
  const std::string old_bytes = record_image("OLD", "T0", "1000.00", "old");
  for (const int stop : stop_signals())
  for (const bool data_file_exists : {false, true}) {
    SCOPED_TRACE(signal_name(stop) + ", " + (data_file_exists ? "a data file before" : "no data file before"));
    Scratch dir;
    if (data_file_exists) dir.write("DROMEL.DAT", old_bytes);
    ASSERT_EQ(::mkfifo((dir / "LIST.TXT").c_str(), 0600), 0);
    StartedRun run(dir.path(), answers("LIST.TXT", 'a'), {.out = Output::discard});
    // Opened for writing once the run opens it for reading; nothing is sent.
    const int list = ::open((dir / "LIST.TXT").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(list, 0);
    wait_until([&] { return holds_a_lock(run.pid()); });
    ASSERT_TRUE(holds_a_lock(run.pid()));
    run.signal(stop);
    const RunResult result = run.wait();
    ::close(list);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 128 + stop);
    EXPECT_EQ(result.err, "");
    if (data_file_exists) {
      EXPECT_EQ(dir.read("DROMEL.DAT"), old_bytes);
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
    } else {
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"LIST.TXT"}));
    }
  }
}

// `dromel | less`, left unscrolled: once the new file is in place the run
// only has its progress lines left to show. Other runs may have the data
// file by then, and a signal ends the run with the status it has earned.
TEST(StoppedRun, OnceTheNewFileIsInPlaceTheLockIsFreeAndTheRunEndsAsItWouldHave) {
  const std::string list = make_list("K", 10000, 10);
  struct Case {
    const char* name;
    std::string list;
    int status;
  };
  const Case cases[] = {
      {"all lines converted", list, 0},
      {"a line rejected", "KEY_FAR_TOO_LONG T1 L\n" + list, 3},
  };
  const int stops[] = {SIGINT, SIGQUIT, SIGALRM, SIGUSR1, SIGXCPU, SIGRTMIN};
  for (const int stop : stops)
  for (const Case& test : cases) {
    SCOPED_TRACE(signal_name(stop) + ", " + test.name);
    Scratch reference, dir;
    reference.write("LIST.TXT", test.list);
    dir.write("LIST.TXT", test.list);
    const RunOptions quiet{.binary = kDromel, .env = {}, .kept_out = 0};
    const RunResult whole = run_dromel(reference.path(), answers("LIST.TXT", 'n'), quiet);
    ASSERT_EQ(whole.status, test.status);
    const std::string new_bytes = reference.read("DROMEL.DAT");

    StartedRun run(dir.path(), answers("LIST.TXT", 'n'), {.out = Output::piped});
    // Read up to the sort, then no more: the progress lines of the rewrite,
    // megabytes of them, fill the pipe and the run waits on it.
    const std::string sorting = "Sorting File and Checking for Dups ...";
    std::string shown;
    char buffer[65536];
    while (shown.find(sorting) == std::string::npos) {
      shown.erase(0, shown.size() > sorting.size() ? shown.size() - sorting.size() : 0);
      const ssize_t n = ::read(run.output(), buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    auto lock_is_free = [&] {
      const int fd = ::open((dir / "DROMEL.DAT").c_str(), O_RDONLY | O_CLOEXEC);
      const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) ::close(fd);
      return free && dir.read("DROMEL.DAT") == new_bytes;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!lock_is_free() && Clock::now() < deadline) std::this_thread::sleep_for(Micros(1000));
    EXPECT_TRUE(lock_is_free());
    EXPECT_NE(::waitpid(run.pid(), nullptr, WNOHANG), run.pid()) << "the run did not wait";

    run.signal(stop);
    const RunResult result = run.wait();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.err, whole.err);
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), new_bytes));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  }
}

// A first run killed outright, at any moment before its new file is in
// place, leaves no DROMEL.DAT at all: nothing is made for the lock.
TEST(StoppedRun, KilledOutrightWithNoDataFileBeforeLeavesNone) {
  {
    SCOPED_TRACE("while it waits for its list");
    Scratch dir;
    ASSERT_EQ(::mkfifo((dir / "LIST.TXT").c_str(), 0600), 0);
    StartedRun run(dir.path(), answers("LIST.TXT", 'a'), {.out = Output::discard});
    const int list = ::open((dir / "LIST.TXT").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(list, 0);
    wait_until([&] { return holds_a_lock(run.pid()); });
    ASSERT_TRUE(holds_a_lock(run.pid()));
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait().signal, SIGKILL);
    ::close(list);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"LIST.TXT"}));
  }
  // At random moments of a whole run: no DROMEL.DAT, or the complete new one.
  Scratch reference;
  const std::string list = make_list("K", 20000, 10);
  reference.write("LIST.TXT", list);
  const auto start = Clock::now();
  ASSERT_EQ(run_dromel(reference.path(), answers("LIST.TXT", 'n'), {.kept_out = 0}).status, 0);
  const auto length = std::chrono::duration_cast<Micros>(Clock::now() - start);
  const std::string new_bytes = reference.read("DROMEL.DAT");
  std::mt19937 random(1992);
  std::map<std::string, int> tally;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    Scratch dir;
    dir.write("LIST.TXT", list);
    StartedRun run(dir.path(), answers("LIST.TXT", 'n'), {.out = Output::discard});
    std::this_thread::sleep_for(Micros(std::uniform_int_distribution<long>(0, length.count())(random)));
    run.signal(SIGKILL);
    run.wait();
    const bool exists = dir.exists("DROMEL.DAT");
    ++tally[exists ? "the new file" : "no DROMEL.DAT"];
    if (exists) {
      EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), new_bytes));
    }
    for (const std::string& name : dir.names()) {
      EXPECT_TRUE(name == "LIST.TXT" || name == "DROMEL.DAT" || name.starts_with("DROMEL.DAT.dromel~"))
          << "left behind: " << name;
    }
    dir.write("EMPTY.TXT", "");
    const RunResult later = run_dromel(dir.path(), answers("EMPTY.TXT", 'a'), {.kept_out = 0});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), exists ? new_bytes : ""));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "EMPTY.TXT", "LIST.TXT"}));
  }
  std::cout << "first runs killed:";
  for (const auto& [what, count] : tally) std::cout << " " << what << " " << count << ";";
  std::cout << "\n";
}

// A signal the run was started with ignored, as `nohup` and a shell's
// `trap ''` leave it, does not stop the run.
TEST(StoppedRun, NotBySignalsItWasToldToIgnore) {
  const std::string old_bytes = record_image("OLD", "T0", "1000.00", "old");
  Scratch dir;
  dir.write("DROMEL.DAT", old_bytes);
  ASSERT_EQ(::mkfifo((dir / "LIST.TXT").c_str(), 0600), 0);
  StartedRun run(dir.path(), answers("LIST.TXT", 'a'),
                 {.run = {.binary = "/bin/sh",
                          .args = {"-c", "trap '' HUP INT QUIT USR1 ALRM && exec \"$0\"", kDromel}}});
  const int list = ::open((dir / "LIST.TXT").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(list, 0);
  wait_until([&] { return holds_a_lock(run.pid()); });
  ASSERT_TRUE(holds_a_lock(run.pid()));
  for (const int ignored : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGALRM}) run.signal(ignored);
  // Time for a handled signal to end the run before the list comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string text = "NEW T1 new\n 2000\n";
  ASSERT_EQ(::write(list, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(list);
  const RunResult result = run.wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dir.read("DROMEL.DAT"), record_image("NEW", "T1", "2000.00", "new") + old_bytes);
}

}  // namespace
}  // namespace dromel_test
