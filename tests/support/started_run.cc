/*
 * Starts the tool as a child process and hands control back to the test while it runs. The
 * `StartedRun` constructor puts the answers in a memory file, prepares a descriptor for each
 * output, forks, and closes its copies of the child's ends; `wait` reaps the child and reads the
 * kept outputs back. `pid_` is positive only while there is a child to reap, and `signal` and the
 * destructor act on it only then. `HeldList` feeds a run through a named pipe, with `open` called
 * before `finish`.
 */
#include "started_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dromel_test {
namespace {

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return fd;
}

// Rewinds first, because the child wrote through a descriptor that shares this file offset and
// left it after the last byte. A read error ends the text just as end of file does.
std::string read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptor the child gets for one output stream; fills `kept` or
// `piped` with the test's end when there is one.
int child_end(Output output, const char* name, int& kept, int& piped) {
  switch (output) {
    case Output::keep:
      kept = memory_file(name);
      // The copy goes to the child and is closed by the constructor; `kept` stays open for `wait`
      // to read back.
      return ::dup(kept);
    case Output::discard:
      return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    case Output::absent:
      return -1;
    case Output::closed:
    case Output::piped: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      if (output == Output::closed) {
        ::close(ends[0]);
      } else {
        piped = ends[0];
      }
      return ends[1];
    }
  }
  return -1;
}

}  // namespace

StartedRun::StartedRun(const std::filesystem::path& dir, std::string_view input,
                       const StartOptions& options) {
  // A file holds all the answers before the fork, so nothing has to be fed while the run goes on.
  // The child shares the file offset, hence the rewind after the write.
  int in = memory_file("answers");
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot write the answers");
  }
  ::lseek(in, 0, SEEK_SET);
  if (options.input_long_ago) {
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    if (::futimens(in, long_ago) != 0) throw std::runtime_error("cannot date the answers");
  }
  int unused = -1;
  int out = child_end(options.out, "stdout", out_file_, out_pipe_);
  int err = child_end(options.err, "stderr", err_file_, unused);

  ExecVectors exec = exec_vectors(options.run);

  // The tool must see SIGPIPE as the default, whatever this process does with it.
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Every signal as a run started from a terminal has it, whatever this
    // process inherited (a shell without job control ignores SIGINT and
    // SIGQUIT in its background jobs, and a run keeps a signal ignored).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number = 1; number < NSIG; ++number) {
      if (number != SIGKILL && number != SIGSTOP) ::signal(number, SIG_DFL);
    }
    ::dup2(in, STDIN_FILENO);
    for (const auto& [from, to] : {std::pair{out, STDOUT_FILENO}, std::pair{err, STDERR_FILENO}}) {
      if (from < 0) {
        ::close(to);
      } else {
        ::dup2(from, to);
      }
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    if (options.run.cpus > 0 && !keep_first_cpus(options.run.cpus)) ::_exit(125);
    ::execve(options.run.binary, exec.argv.data(), exec.env.data());
    ::_exit(127);
  }
  close_fd(in);
  // For a piped output this is the test's copy of the write end; left open, it would keep a reader
  // of `output()` from ever seeing end of file.
  close_fd(out);
  close_fd(err);
}

StartedRun::~StartedRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(out_file_);
  close_fd(err_file_);
  close_fd(out_pipe_);
}

void StartedRun::signal(int number) const {
  // A pid of -1 would make kill signal every process this one is permitted to signal.
  if (pid_ > 0) ::kill(pid_, number);
}

void StartedRun::close_output() { close_fd(out_pipe_); }

// Call it once for a run. Piped output is not in the result, and the test must drain or close it,
// since a full pipe would keep the run from ending.
RunResult StartedRun::wait() {
  RunResult result;
  int status = 0;
  rusage usage{};
  while (::wait4(pid_, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  // Once reaped, the pid may be given to another process, so nothing here may signal it again.
  pid_ = -1;
  max_rss_kib_ = usage.ru_maxrss;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (out_file_ >= 0) result.out = read_all(out_file_);
  if (err_file_ >= 0) result.err = read_all(err_file_);
  return result;
}

HeldList::HeldList(const std::filesystem::path& path) : path_(path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

HeldList::~HeldList() { close_fd(fd_); }

void HeldList::open() {
  do fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw std::runtime_error("cannot open the held list " + path_.string());
}

void HeldList::finish(std::string_view text) {
  while (!text.empty()) {
    // A signal can cut a write short, so the loop goes on with what is left. An empty text writes
    // nothing and only closes the pipe, which the reader sees as an empty list.
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write the held list");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  close_fd(fd_);
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // `done` is tested before the clock, so a condition that already holds returns without a sleep.
  // The limit is checked only between calls, so a `done` that blocks is not interrupted.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dromel_test
