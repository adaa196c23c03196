// The tool on a terminal: the screen is cleared, each prompt is on the screen
// before its answer is typed, and every counter shows its first and last value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "dromel/progress_line.h"
#include "run_tool.h"

namespace dromel_test {
namespace {

// The tool started on a new pseudo-terminal in `dir`.
class TerminalRun {
 public:
  explicit TerminalRun(const std::filesystem::path& dir, std::vector<std::string> args = {}) {
    // The arguments' texts, which the vectors point into, live while the
    // tool is started.
    const RunOptions options{.args = std::move(args)};
    ExecVectors exec = exec_vectors(options);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(kDromel, exec.argv.data(), exec.env.data());
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(master_);
  }

  // Reads the screen until `text` has appeared after what was already seen;
  // false if the tool ends, or nothing comes for a long while, first.
  bool read_until(std::string_view text) {
    while (screen_.find(text, seen_) == std::string::npos) {
      if (!read_some()) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  // Reads the screen until the tool closes the terminal.
  void read_to_end() {
    while (read_some()) {
    }
  }

  void type(std::string_view answer) { ASSERT_EQ(::write(master_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size())); }

  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& screen() const { return screen_; }
  // What came after the text last waited for.
  std::string rest() const { return screen_.substr(seen_); }

 private:
  bool read_some() {
    pollfd poll_fd{master_, POLLIN, 0};
    // Only a guard against a hung run; no result depends on the time taken.
    const int ready = ::poll(&poll_fd, 1, 60000);
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the tool has closed its side
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

TEST(Terminal, ClearsTheScreenAndShowsEachPromptBeforeItsAnswer) {
  Scratch dir;
  dir.write("LIST.TXT", "K1 T1 First label (note)\n 14.075 7.040\n");
  TerminalRun run(dir.path());

  ASSERT_TRUE(run.read_until("File to Convert -> ")) << run.screen();
  // The terminal turns each line feed into CR LF.
  EXPECT_EQ(run.screen(),
            "\x1b[2J\x1b[HNELVO Dromel File Conversion Utility Version 1.0\r\n"
            "September 26, 1992\r\n\r\n\r\n\r\nFile to Convert -> ");
  run.type("LIST.TXT\n");
  ASSERT_TRUE(run.read_until("(A)ppend to existing or (N)ew DROMEL.DAT -> ")) << run.screen();
  EXPECT_EQ(run.rest(), "");
  run.type("a\n");
  run.read_to_end();
  EXPECT_EQ(run.wait(), 0);
  const std::string after_answer = run.rest();
  EXPECT_TRUE(after_answer.starts_with("a\r\nRecord Count -> 1\r")) << after_answer;
  EXPECT_NE(after_answer.find("Record Count -> 2\r\r\nSorting File and Checking for Dups ...\r\n"),
            std::string::npos)
      << after_answer;
  EXPECT_NE(after_answer.find("\r\nRecords Rewritten -> 1\r"), std::string::npos) << after_answer;
  EXPECT_TRUE(after_answer.ends_with("Records Rewritten -> 2\r")) << after_answer;
  EXPECT_EQ(dir.read("DROMEL.DAT"), record_image("K1", "T1", "7040.00", "First label ") +
                                        record_image("K1", "T1", "14075.00", "First label "));
}

TEST(Terminal, EveryCounterShowsItsFirstAndLastValue) {
  Scratch dir;
  std::string list = "K1 T1 label\n";
  for (int line = 0; line < 20000; ++line) {
    list += ' ' + std::to_string(1000 + line % 15000) + " " + std::to_string(20000 + line) + "\n";
  }
  dir.write("LIST.TXT", list);
  TerminalRun run(dir.path());
  ASSERT_TRUE(run.read_until("File to Convert -> "));
  run.type("LIST.TXT n\n");
  run.read_to_end();
  EXPECT_EQ(run.wait(), 0);
  const std::string& screen = run.screen();
  for (const char* shown :
       {"Record Count -> 1\r", "Record Count -> 40000\r\r\nSorting File and Checking for Dups ...\r\n",
        "Duplicates -> 1\r", "Duplicates -> 5000\r\r\n", "Records Rewritten -> 1\r"}) {
    EXPECT_NE(screen.find(shown), std::string::npos) << "not shown: " << shown;
  }
  EXPECT_TRUE(screen.ends_with("Records Rewritten -> 35000\r"));
  EXPECT_EQ(dir.read("DROMEL.DAT").size(), 35000u * 54);
}

TEST(Terminal, TheCommandLineShowsTheProgressLinesAlone) {
  Scratch dir;
  dir.write("A.TXT", "K1 T1 first\n 1 2 3\n");
  dir.write("B.TXT", "K1 T1 second\n 3 4\n");
  TerminalRun run(dir.path(), {"-n", "A.TXT", "B.TXT"});
  run.read_to_end();
  EXPECT_EQ(run.wait(), 0);
  // Each list's counter, one line each, naming its list, then the
  // rewrite's as in the dialogue.
  const std::string& screen = run.screen();
  EXPECT_TRUE(screen.starts_with("A.TXT: Record Count -> 1\r")) << screen;
  for (const char* shown : {"A.TXT: Record Count -> 3\r\r\nB.TXT: Record Count -> 1\r",
                            "B.TXT: Record Count -> 2\r\r\nSorting File and Checking for Dups ...\r\n",
                            "Duplicates -> 1\r\r\n", "Records Rewritten -> 1\r"}) {
    EXPECT_NE(screen.find(shown), std::string::npos) << "not shown: " << shown << " in " << screen;
  }
  EXPECT_TRUE(screen.ends_with("Records Rewritten -> 4\r")) << screen;
  EXPECT_EQ(screen.find("NELVO"), std::string::npos);
  EXPECT_EQ(screen.find("records "), std::string::npos);
  EXPECT_EQ(dir.read("DROMEL.DAT").size(), 4u * 54);
}

// A name too long for the line is cut to its end, at a whole character
// (here just after the two bytes of the "ä"), and shown as messages show
// names; a run of one list names none.
TEST(Terminal, AListsProgressLineNamesItWithinTheLine) {
  Scratch dir;
  const std::string long_name = "Bestellung-M\xc3\xa4-0123456789a-\x1b.TXT";
  dir.write(long_name, "K1 T1 first\n 1 2 3\n");
  dir.write("B.TXT", "K1 T1 second\n 4\n");
  TerminalRun run(dir.path(), {"-n", long_name, "B.TXT"});
  run.read_to_end();
  EXPECT_EQ(run.wait(), 0);
  const std::string& screen = run.screen();
  EXPECT_TRUE(screen.starts_with("...-0123456789a-\\x1B.TXT: Record Count -> 1\r")) << screen;
  EXPECT_NE(screen.find("\r\nB.TXT: Record Count -> 1\r"), std::string::npos) << screen;

  TerminalRun one(dir.path(), {"-n", long_name});
  one.read_to_end();
  EXPECT_EQ(one.wait(), 0);
  EXPECT_TRUE(one.screen().starts_with("Record Count -> 1\r")) << one.screen();
}

TEST(Terminal, QuietShowsNothingOnATerminal) {
  Scratch dir;
  dir.write("A.TXT", "K1 T1 first\n 1 2 3\n");
  TerminalRun run(dir.path(), {"-a", "-q", "A.TXT"});
  run.read_to_end();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.screen(), "");
  EXPECT_EQ(dir.read("DROMEL.DAT").size(), 3u * 54);
}

TEST(Terminal, AProgressLineOnATerminalEndsOnItsLastValue) {
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string screen;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) screen.append(buffer, n);
  });
  {
    Console console(-1, slave, slave);
    ASSERT_TRUE(console.is_terminal());
    ProgressLine line(console, "Record Count");
    for (int i = 0; i < 300000; ++i) line.step();
    line.finish();
  }
  ::close(slave);
  reader.join();
  ::close(master);
  EXPECT_TRUE(screen.starts_with("Record Count -> 1\r")) << screen.substr(0, 100);
  EXPECT_TRUE(screen.ends_with("Record Count -> 300000\r")) << screen.substr(screen.size() - 100);
}

}  // namespace
}  // namespace dromel_test
