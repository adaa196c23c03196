// dromel: turns a list of header lines and value lines into the record file
// DROMEL.DAT in the current folder, then keeps that file sorted and free of
// duplicates. It takes no arguments but --help and --version; the list's
// name and the mode, append or new, are answered on standard input.

#include <unistd.h>

#include <csignal>
#include <new>
#include <string>
#include <string_view>

#include "console.h"
#include "data_file.h"
#include "os.h"
#include "run.h"

namespace {

constexpr std::string_view kUsage = "usage: dromel [--help | --version]";

constexpr std::string_view kHelp = R"(usage: dromel [--help | --version]

Converts a list of header lines and value lines into the records of
DROMEL.DAT in the current folder, then rewrites that file sorted by key and
value, with one record of each group of duplicates and none tagged 9999.

It asks two questions, answered as words on standard input:
  File to Convert -> LIST.TXT
      the list, a DOS or Unix text file
  (A)ppend to existing or (N)ew DROMEL.DAT -> A
      A adds the list's records to those in DROMEL.DAT, N starts it anew

Each line of the list is read by its first character:
  letter or digit   a header, KEY TAG label (note): a key of at most 12
                    characters, a tag of at most 4, and a label of at
                    most 25, ending before any "("
  white space       values, numbers one space or one ' apart; each is a
                    record under the last header, times 1000 if below 1000
  anything else     a comment

Exit status:
  0  the list was converted and DROMEL.DAT rewritten
  1  a file could not be opened, read or written; DROMEL.DAT is as it was
  2  the mode answer did not start with A or N, or an argument other than
     --help or --version was given; nothing was touched
  3  done, but some lines of the list were rejected, each named on
     standard error

dromel-dump shows what DROMEL.DAT holds.
)";

// Answers --help and --version; anything else is a mistake.
int answer_arguments(int argc, char** argv) {
  Console console(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  const std::string_view argument = argv[1];
  if (argc == 2 && argument == "--help") {
    console.print(kHelp);
    return kSuccess;
  }
  if (argc == 2 && argument == "--version") {
    console.print("dromel " DROMEL_VERSION "\n");
    return kSuccess;
  }
  const std::string_view unexpected =
      argument == "--help" || argument == "--version" ? argv[2] : argument;
  console.error(std::string("unexpected argument '").append(unexpected).append("' (")
                    .append(kUsage).append(")"));
  return kUsageError;
}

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

int main(int argc, char** argv) {
  if (os::open_standard_descriptors() != 0) return kFileFailure;
  if (argc > 1) return answer_arguments(argc, argv);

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
