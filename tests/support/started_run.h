// Starts the built tool without waiting for it, so that a test can signal it,
// read from it while it runs, or start others beside it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "run_tool.h"

namespace dromel_test {

// Where a started run's standard output or standard error goes.
enum class Output {
  keep,     // kept for the result
  discard,  // /dev/null
  closed,   // a pipe whose reader is gone: every write fails, as on a closed console
  piped,    // a pipe the test reads through `StartedRun::output()`
  absent,   // no descriptor at all: the run starts with it closed
};

struct StartOptions {
  RunOptions run = {};
  Output out = Output::keep;
  Output err = Output::keep;
  // The answers' file dated long ago, so that a write into it while the run
  // reads it changes its time of change whatever the clock's ticks are.
  bool input_long_ago = false;
};

// One run of the tool in `dir`, its answers ready on standard input from the
// start. A run still going when this object ends is killed and reaped.
class StartedRun {
 public:
  StartedRun(const std::filesystem::path& dir, std::string_view input,
             const StartOptions& options = {});
  ~StartedRun();
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The read end of standard output when it is `Output::piped`, until closed.
  int output() const { return out_pipe_; }
  void close_output();
  // Waits for the end of the run; `out` and `err` hold what was kept.
  RunResult wait();
  // The run's peak resident memory, known once it has been waited for.
  long max_rss_kib() const { return max_rss_kib_; }

 private:
  pid_t pid_ = -1;
  int out_file_ = -1, err_file_ = -1;  // memory files where kept output collects
  int out_pipe_ = -1;
  long max_rss_kib_ = 0;
};

// A list on a pipe that the test holds open, to hold a run at a known step:
// a run given it opens it with its other lists, before it locks and reads
// DROMEL.DAT, and then waits in its conversion, DROMEL.DAT read, until the
// test gives the list's text and closes it. No sleep times anything.
class HeldList {
 public:
  // Makes the pipe at `path`.
  explicit HeldList(const std::filesystem::path& path);
  ~HeldList();
  HeldList(const HeldList&) = delete;
  HeldList& operator=(const HeldList&) = delete;

  // Opens the pipe for writing, which waits until the run opens it.
  void open();
  // Writes the list's text and closes the pipe: the run goes on.
  void finish(std::string_view text);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Waits until `done` says so, looking every millisecond for at most 30 s;
// false if it never did.
bool wait_until(const std::function<bool()>& done);

}  // namespace dromel_test
