// A console that goes away during a run (`dromel | head -c 100`, a closed
// terminal): the run still finishes its work on DROMEL.DAT and its exit
// status says how that went.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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

}  // namespace
}  // namespace dromel_test
