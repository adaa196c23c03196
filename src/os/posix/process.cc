// The OS layer on POSIX systems, its console part: the standard streams, the
// terminal's screen, and the process: its start, the signals that stop a run
// and the step that holds them back, and its end from a handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <span>
#include <string_view>

#include "os/file.h"
#include "os/posix/posix.h"
#include "os/posix/run_state.h"
#include "os/process.h"

namespace os {

NativeHandle standard_stream(Stream stream) {
  switch (stream) {
    case Stream::input:
      return STDIN_FILENO;
    case Stream::output:
      return STDOUT_FILENO;
    case Stream::error:
      break;
  }
  return STDERR_FILENO;
}

Error console_read(NativeHandle stream, std::span<char> buffer, std::size_t& got) {
  return read_fd(fd_of(stream), buffer, got);
}

Error console_write(NativeHandle stream, std::string_view bytes, bool) {
  return write_fd(fd_of(stream), bytes.data(), bytes.size(), false);
}

bool is_terminal(NativeHandle stream) { return ::isatty(fd_of(stream)) == 1; }

void clear_screen(NativeHandle stream) { (void)console_write(stream, "\x1b[2J\x1b[H"); }

Error prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one that is closed. Standard input
    // is held open for writing only, so that reading it fails as reading a
    // closed one does, instead of finding an empty list.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDWR);
    if (null < 0) return errno;
    if (null != fd) {
      ::close(null);
      return EBADF;
    }
  }
  // A closed console must not stop the work on the data file half-way, nor
  // a limit on file sizes: each is a failed write, reported as such.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return 0;
}

namespace {

// The signals that stop a run: every one whose default is to end the
// process and that comes from outside it, from a person (Ctrl-C, Ctrl-\, a
// closed terminal), another program (kill, a timer of a scheduler's) or a
// limit (a soft CPU limit). Left alone:
// - SIGPIPE and SIGXFSZ, ignored instead, so that a closed console or a
//   limit on file sizes is a failed write, reported as such (see
//   prepare_process); `dromel | head` goes on with its work;
// - SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS and SIGABRT, which say that
//   the process itself went wrong: no more of its code is run, and the
//   system's record of the fault (a core file) is kept. Like a kill -9,
//   such an end leaves the old file or the new one, and what the next run
//   clears away;
// - SIGBUS, which a mapping whose file was shortened or cannot be read
//   raises (see on_mapping_fault);
// - SIGIO and SIGPWR except on Linux, where they end the process; elsewhere
//   they are ignored, or not there.
// A signal that the run was started with ignored (`nohup`, a background job
// of a shell without job control) or handled stays as it was.
template <typename Each>
void for_each_stop_signal(Each each) {
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                           SIGVTALRM, SIGPROF}) {
    each(number);
  }
#if defined(__linux__)
  for (const int number : {SIGIO, SIGPWR}) each(number);
#if defined(SIGSTKFLT)
  each(SIGSTKFLT);
#endif
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  // Those of them the C library leaves to programs.
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) each(number);
#endif
}

extern "C" void on_stop_signal(int number) { run_state.stop(128 + number); }
// A mapping faults where its file was shortened, or where its bytes could
// not be read: the file's size now tells which.
extern "C" void on_bus_error(int) {
  struct stat status;
  const int watched = run_state.mapped_fd;
  const bool shortened = watched < 0 || ::fstat(watched, &status) != 0 ||
                         static_cast<std::uint64_t>(status.st_size) < run_state.mapped_length;
  run_state.mapping_fault(shortened);
}

void handle(int number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

}  // namespace

void on_stop(StopHandler handler) {
  run_state.stop = handler;
  // One stop at a time: the handler of one is not cut into by another.
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for_each_stop_signal([&](int number) { sigaddset(&action.sa_mask, number); });
  for_each_stop_signal([&](int number) {
    struct sigaction before;
    if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_DFL &&
        (before.sa_flags & SA_SIGINFO) == 0) {
      sigaction(number, &action, nullptr);
    }
  });
}

void on_mapping_fault(void (*handler)(bool shortened)) {
  run_state.mapping_fault = handler;
  handle(SIGBUS, on_bus_error);
}

void exit_now(int status) { ::_exit(status); }

void wait_for_end() {
  for (;;) ::pause();
}

void write_error_now(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

HeldStopSignals::HeldStopSignals() {
  sigset_t held;
  sigemptyset(&held);
  for_each_stop_signal([&](int number) { sigaddset(&held, number); });
  ::pthread_sigmask(SIG_BLOCK, &held, &run_state.signals_before_held);
}

HeldStopSignals::~HeldStopSignals() { ::pthread_sigmask(SIG_SETMASK, &run_state.signals_before_held, nullptr); }

}  // namespace os
