// dromel: turns a list of header lines and value lines into the record file
// DROMEL.DAT in the current folder, then keeps that file sorted and free of
// duplicates. It takes no arguments; the list's name and the mode, append or
// new, are answered on standard input.

#include <unistd.h>

#include <csignal>
#include <new>

#include "console.h"
#include "data_file.h"
#include "run.h"

namespace {

// An interrupted run leaves the data file as it was: only a new file not yet
// in place has to go.
extern "C" void stop_run(int signal_number) {
  discard_replacement_on_signal();
  _exit(128 + signal_number);
}

// The data file is read through a mapping, which faults if another program
// shortens the file under it. Nothing has been written in its place yet.
extern "C" void data_file_shortened(int) {
  discard_replacement_on_signal();
  static constexpr char kMessage[] = "dromel: DROMEL.DAT: shortened by another program while being read\n";
  (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  _exit(1);
}

}  // namespace

int main() {
  struct sigaction stop = {};
  stop.sa_handler = stop_run;
  sigemptyset(&stop.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &stop, nullptr);
  struct sigaction shortened = {};
  shortened.sa_handler = data_file_shortened;
  sigemptyset(&shortened.sa_mask);
  sigaction(SIGBUS, &shortened, nullptr);
  // A closed console must not stop the work on the data file half-way.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    Console console(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    const int status = run(console);
    console.flush();
    return status;
  } catch (const std::bad_alloc&) {
    // Nothing is in place before the new data file is complete, so the old
    // one is still whole.
    static constexpr char kMessage[] = "dromel: not enough memory\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    return 1;
  }
}
