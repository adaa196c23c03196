// A console that goes away during a run (`dromel | head -c 100`, a closed
// terminal): the run still finishes its work on DROMEL.DAT and its exit
// status says how that went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

// Hundreds of thousands of progress lines, far more than a pipe holds.
const std::string& big_list() {
  static const std::string list = make_list("K", 20000, 10);
  return list;
}

// The same list with a line that is rejected, so that there is something to
// say on standard error.
const std::string& list_with_rejected_line() {
  static const std::string list = "KEY_FAR_TOO_LONG T1 Label\n 1.5\n" + big_list();
  return list;
}

// DROMEL.DAT as a run with both outputs read to the end leaves it.
std::string converted(const std::string& list, int expected_status) {
  Scratch dir;
  dir.write("LIST.TXT", list);
  const RunOptions quiet{.binary = kDromel, .env = {}, .kept_out = 0};
  EXPECT_EQ(run_dromel(dir.path(), answers("LIST.TXT", 'a'), quiet).status, expected_status);
  return dir.read("DROMEL.DAT");
}

TEST(ClosedConsole, ShellPipelineIntoHeadStillWritesTheWholeFile) {
  Scratch dir, outside;
  dir.write("LIST.TXT", big_list());
  const std::string command = "cd '" + dir.path().string() + "' && { printf 'LIST.TXT\\na\\n' | '" +
                              kDromel + "'; echo $? > '" + (outside / "status").string() +
                              "'; } | head -c 100 > '" + (outside / "head").string() + "'";
  // The shell cannot undo an ignored SIGPIPE, and a pipeline has it as the default.
  const auto before = std::signal(SIGPIPE, SIG_DFL);
  const int shell_status = std::system(command.c_str());
  std::signal(SIGPIPE, before);
  ASSERT_EQ(shell_status, 0);
  EXPECT_EQ(outside.read("status"), "0\n");
  EXPECT_EQ(outside.read("head"), dialogue_prefix().substr(0, 100));
  EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), converted(big_list(), 0)));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
}

struct Case {
  const char* name;
  const std::string& (*list)();
  Output out, err;
  int status;
};

const Case kCases[] = {
    {"standard output read for 100 bytes, then closed", big_list, Output::piped, Output::keep, 0},
    {"standard output closed from the start", big_list, Output::closed, Output::keep, 0},
    {"standard error closed, with a line to report", list_with_rejected_line, Output::discard,
     Output::closed, 3},
    {"both closed, with a line to report", list_with_rejected_line, Output::closed,
     Output::closed, 3},
};

TEST(ClosedConsole, RunFinishesAndItsStatusSaysHowItWent) {
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    Scratch dir;
    dir.write("LIST.TXT", test.list());
    StartedRun run(dir.path(), answers("LIST.TXT", 'a'), {.out = test.out, .err = test.err});
    if (test.out == Output::piped) {
      std::string head(100, '\0');
      std::size_t got = 0;
      while (got < head.size()) {
        const ssize_t n = ::read(run.output(), head.data() + got, head.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
      }
      run.close_output();
      EXPECT_EQ(head, dialogue_prefix().substr(0, 100));
    }
    const RunResult result = run.wait();
    EXPECT_EQ(result.status, test.status) << result.err;
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), converted(test.list(), test.status)));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  }
}

// Runs started with standard output and standard error closed: the files a
// run opens must not take their place, or its messages land in DROMEL.DAT.
TEST(ClosedConsole, ClosedDescriptorsNeverLetMessagesIntoTheDataFile) {
  const std::string old_bytes = record_image("OLD", "T0", "1000.00", "old") +
                                record_image("OLD", "T0", "2000.00", "old");
  const std::string rejected = "KEY_FAR_TOO_LONG T1 Label\n 1.5\nK1 T1 L\n 3.5 7\n";
  const std::string valid = "K1 T1 L\n 3.5 7\n";
  struct Situation {
    const char* name;
    const std::string& list;
    bool locked;                   // another program holds the lock at first
    std::vector<std::string> env;  // for the test build of the tool
    int status;
  };
  const Situation cases[] = {
      {"a line to report", rejected, false, {}, 3},
      {"a wait for the lock", valid, true, {}, 0},
      {"a failed sync", valid, false, {"DROMEL_FAULT=sync:1"}, 1},
  };
  for (const Situation& test : cases) {
    SCOPED_TRACE(test.name);
    // What the same run leaves with its console open.
    Scratch reference;
    reference.write("LIST.TXT", test.list);
    reference.write("DROMEL.DAT", old_bytes);
    const RunResult open_console = run_dromel(reference.path(), answers("LIST.TXT", 'a'),
                                              {.binary = kDromelFaulty, .env = test.env});
    ASSERT_EQ(open_console.status, test.status) << open_console.err;

    Scratch dir;
    dir.write("LIST.TXT", test.list);
    dir.write("DROMEL.DAT", old_bytes);
    const int lock = ::open((dir / "DROMEL.DAT").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    if (test.locked) {
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    StartedRun run(dir.path(), answers("LIST.TXT", 'a'),
                   {.run = {.binary = kDromelFaulty, .env = test.env},
                    .out = Output::absent,
                    .err = Output::absent});
    if (test.locked) {
      // Let it find the lock taken and wait, having said so, then let it go
      // on. Seen waiting, however long it took to get there on this machine.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!waits_for_a_lock(run.pid()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(waits_for_a_lock(run.pid()));
      ::flock(lock, LOCK_UN);
    }
    ::close(lock);
    EXPECT_EQ(run.wait().status, test.status);
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), reference.read("DROMEL.DAT")));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  }
}

TEST(ClosedConsole, TheDumpWithItsOutputClosedShowsIntoNothing) {
  Scratch dir;
  const std::string bytes = record_image("K1", "T1", "1000.00", "L");
  dir.write("DROMEL.DAT", bytes);
  StartedRun dump(dir.path(), "",
                  {.run = {.binary = kDromelDump, .args = {"--csv"}}, .out = Output::absent});
  const RunResult result = dump.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(dir.read("DROMEL.DAT"), bytes);
}

}  // namespace
}  // namespace dromel_test
