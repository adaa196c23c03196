// dromel: turns lists of header lines and value lines into the record file
// DROMEL.DAT in the current folder, then keeps that file sorted and free of
// duplicates. Without arguments it asks for the list's name and the mode on
// standard input, as it always has; scripts name the mode and the lists on
// the command line instead.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/option_suggestion.h"
#include "dromel/run.h"
#include "record/data_record.h"
#include "dromel/run_stop.h"
#include "os/file.h"
#include "os/process.h"

namespace {

constexpr std::string_view kUsage =
    "usage: dromel -a | --append [-q | --quiet] [-b | --backup] [--dry-run] [-f | --file FILE] [--] LIST...\n"
    "       dromel -n | --new [-q | --quiet] [-b | --backup] [--allow-empty] [--dry-run] [-f | --file FILE] [--] LIST...\n"
    "       dromel\n"
    "       dromel -h | --help | --version";

// What --help shows after the usage and an empty line.
constexpr std::string_view kHelp = R"(Converts lists of header lines and value lines into the records of
DROMEL.DAT in the current folder, then rewrites that file sorted by key and
value, with one record of each group of duplicates and none tagged 9999.

From a script, name the mode and the lists; they are converted in order and
DROMEL.DAT is rewritten once:
  -a, --append   add the lists' records to those in DROMEL.DAT
  -n, --new      DROMEL.DAT anew, from the lists' records alone
  -q, --quiet    nothing on standard output
  -b, --backup   keep the DROMEL.DAT that the run replaces as DROMEL.BAK
                 beside it, replacing an older DROMEL.BAK (none on a first
                 run); to take the run back, rename DROMEL.BAK to DROMEL.DAT
  --allow-empty  with -n, an empty DROMEL.DAT from lists that hold no
                 record, lines rejected or not; without it such a run
                 leaves DROMEL.DAT as it was and ends with status 1 when
                 the file holds records
  --dry-run      everything but the new DROMEL.DAT: the lists are read and
                 converted and the records sorted and counted, with every
                 message; then nothing is written, nor DROMEL.DAT locked
                 or made, and the summary says "dry run: nothing written"
                 before what the run would show; the status is the run's
  -f, --file FILE
                 the data file FILE instead of DROMEL.DAT in the current
                 folder: its lock and its new file are in FILE's folder,
                 and every message names it as given
  LIST           a list; - is standard input, and -- ends the options
  -h, --help     show this text
  --version      show the version
On a terminal it shows the progress lines. Otherwise, once done, it writes
a summary, one fact a line:
  records N LIST     records converted from LIST, for each list in order,
  rejected N LIST    and its lines rejected
  duplicates N       records left out, a newer one having key and value
  dropped N          records left out for the drop mark 9999
  written N          records in the new DROMEL.DAT
LIST is shown as messages show names: as typed, but with control bytes,
bytes that are not UTF-8 and characters that act on a terminal as \xNN,
and a \ before x and two hex digits as \x5C; each \xNN is the byte NN.

Without arguments it asks two questions, answered as words on standard input:
  File to Convert -> LIST.TXT
      the list, a DOS or Unix text file, or UTF-8 or UTF-16 with a byte
      order mark
  (A)ppend to existing or (N)ew DROMEL.DAT -> A
      A or a adds the list's records to those in DROMEL.DAT, N or n
      starts it anew

Each line of a list is read by its first character:
  letter or digit   a header, KEY TAG label (note): a key of at most 12
                    characters, a tag of at most 4, and a label of at
                    most 25, ending before any "("
  white space       values, numbers one space or one ' apart; each is a
                    record under the last header, times 1000 if below 1000;
                    a number's value ends where its digits, point and
                    exponent do, and text left out that starts a number
                    (" 14,075", " 1  2", " 5 -3") is warned of on
                    standard error
  anything else     a comment

Exit status:
  0  the lists were converted and DROMEL.DAT rewritten
  1  a file could not be opened, read or written, a list was no text (a
     zero byte in it), memory ran out, or the lists of a -n run held
     no record while DROMEL.DAT holds records; DROMEL.DAT is as it was
  2  the command line was wrong, or the mode answer did not start with A,
     a, N or n; nothing was touched
  3  done, but some lines of a list were rejected, or in append mode bytes
     at the end of DROMEL.DAT filled no record; each is named on standard
     error
  4  done, but the summary could not be written to standard output
  128+N  stopped by signal N before the new file was in place (Ctrl-C: 130);
     DROMEL.DAT is as it was

dromel-dump shows what DROMEL.DAT holds.
)";

// What the command line asks for.
struct CommandLine {
  enum class Action { dialogue, convert, help, version };
  Action action = Action::dialogue;
  Mode mode = Mode::append;
  bool quiet = false;
  bool empty_allowed = false;  // an empty new file from lists that hold no record
  bool backup = false;         // the replaced data file kept as DROMEL.BAK
  bool dry_run = false;        // everything but the new file
  std::vector<ListName> lists;
  std::string data_file;  // -f: the data file named instead of DROMEL.DAT
};

// Reads the arguments as the usage has them: options anywhere before "--",
// short ones also run together ("-aq"). False, with the reason in `err`,
// when they are none of its forms.
bool parse_command_line(std::span<char* const> arguments, CommandLine& line, std::string* err) {
  if (arguments.empty()) return true;  // the dialogue
  bool append = false, renew = false, help = false, version = false, options_ended = false, file_given = false;
  // `in` is the argument that runs the option together with others.
  auto unknown = [&](std::string_view option, std::string_view in = {}) {
    *err = std::string("unknown option '").append(option).append("'");
    if (!in.empty()) err->append(" in '").append(in).append("'");
    const std::string_view meant =
        option.starts_with("--")
            ? suggested_option(option,
                               {"--append", "--new", "--quiet", "--allow-empty", "--backup", "--dry-run", "--file", "--help",
                                "--version"})
            : std::string_view{};
    if (!meant.empty()) err->append(" (did you mean '").append(meant).append("'?)");
    return false;
  };
  // -f's file: the rest of its argument ("-fDATA.DAT", "--file=DATA.DAT"),
  // or else the next one.
  std::size_t i = 0;
  auto take_file = [&](std::string_view option, std::string_view rest) {
    if (file_given) {
      *err = "-f (--file) given twice";
      return false;
    }
    if (rest.empty() && i + 1 == arguments.size()) {
      *err = std::string(option).append(" needs the data file's name after it");
      return false;
    }
    line.data_file = rest.empty() ? std::string(arguments[++i]) : std::string(rest);
    if (line.data_file.empty()) {
      *err = std::string(option).append(" needs the data file's name after it, not an empty one");
      return false;
    }
    file_given = true;
    return true;
  };
  for (; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!options_ended && !os::help_word().empty() && argument == os::help_word()) {
      help = true;
    } else if (argument == "-") {
      line.lists.push_back({std::string(argument), true});
    } else if (options_ended || !argument.starts_with('-')) {
      // A name a wildcard matched is a file's, even one named "-".
      for (std::string& name : os::list_names(std::string(argument))) line.lists.push_back({std::move(name), false});
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument.starts_with("--")) {
      if (argument == "--append") append = true;
      else if (argument == "--new") renew = true;
      else if (argument == "--quiet") line.quiet = true;
      else if (argument == "--allow-empty") line.empty_allowed = true;
      else if (argument == "--backup") line.backup = true;
      else if (argument == "--dry-run") line.dry_run = true;
      else if (argument == "--help") help = true;
      else if (argument == "--version") version = true;
      else if (argument == "--file" || argument.starts_with("--file=")) {
        const bool joined = argument.starts_with("--file=");
        if (joined && argument.size() == 7) {
          *err = "--file needs the data file's name after it, not an empty one";
          return false;
        }
        if (!take_file("--file", joined ? argument.substr(7) : std::string_view{})) return false;
      } else return unknown(argument);
    } else {
      for (std::size_t at = 1; at < argument.size(); ++at) {
        const char option = argument[at];
        if (option == 'f') {
          if (!take_file("-f", argument.substr(at + 1))) return false;
          break;
        }
        if (option == 'a') append = true;
        else if (option == 'n') renew = true;
        else if (option == 'q') line.quiet = true;
        else if (option == 'h') help = true;
        else if (option == 'b') line.backup = true;
        // One run together with others is named with them, so that "-a-"
        // is not reported as the valid option "--".
        else if (argument.size() == 2) return unknown(argument);
        else return unknown(std::string(1, option), argument);
      }
    }
  }
  if (help || version) {
    line.action = help ? CommandLine::Action::help : CommandLine::Action::version;
    if (arguments.size() == 1) return true;
    *err = help ? "--help (-h) takes no other arguments" : "--version takes no other arguments";
    return false;
  }
  line.action = CommandLine::Action::convert;
  line.mode = renew ? Mode::renew : Mode::append;
  const char* const mistake =
      append && renew                ? "-a and -n exclude each other"
      : !append && !renew            ? "no mode given: -a to append, -n for a new DROMEL.DAT"
      : append && line.empty_allowed ? "-a and --allow-empty exclude each other"
      : line.lists.empty()           ? "no list given"
                                     : nullptr;
  if (mistake == nullptr) return true;
  *err = mistake;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (os::prepare_process() != 0) return kFileFailure;
  stop_when_memory_runs_out();
  Console console;
  CommandLine line;
  std::string usage_error;
  const bool parsed = parse_command_line(std::span<char* const>(argv + 1, argc - 1), line, &usage_error);
  // The data file -f names is the run's from here on.
  if (parsed && !line.data_file.empty()) use_data_file(line.data_file);
  // Before anything is written: a line written to the data file would be
  // read back as records, and lost with the old file once it is replaced.
  if (console_is_file(data_file_path().c_str(), "is the data file itself", console)) return kFileFailure;
  if (!parsed) {
    console.error(usage_error);
    // One line of the usage at a time, each a message of its own.
    for (std::string_view rest = kUsage; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      console.diagnostic(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    console.diagnostic("Try 'dromel --help'.");
    return kUsageError;
  }
  if (line.action == CommandLine::Action::help || line.action == CommandLine::Action::version) {
    if (line.action == CommandLine::Action::help) {
      console.print(kUsage);
      console.print("\n\n");
      console.print_help(kHelp);
    } else {
      console.print("dromel " DROMEL_VERSION "\n");
    }
    console.flush();
    if (const os::Error error = console.output_error()) {
      console.error("standard output: " + os::reason(error));
      return kFileFailure;
    }
    return kSuccess;
  }

  if (!line.data_file.empty()) {
    // The data file named instead of DROMEL.DAT: a folder is none, nor is a
    // name that ends as a folder's does.
    os::FileInfo named;
    const char last = line.data_file.back();
    if (last == '/' || (os::path_info(line.data_file.c_str(), named) == 0 && named.folder)) {
      console.error(line.data_file + ": is a folder; -f names the data file itself");
      return kFileFailure;
    }
  }
  stop_on_signals();
  int status;
  if (line.action == CommandLine::Action::dialogue) {
    status = run_dialogue(console);
  } else {
    // A person at a terminal watches the progress lines; a script gets the
    // summary.
    const Output output = line.quiet              ? Output::nothing
                          : console.is_terminal() ? Output::progress
                                                  : Output::summary;
    status = convert_lists(line.lists,
                           {.mode = line.mode, .output = output, .empty_allowed = line.empty_allowed,
                            .backup = line.backup, .dry_run = line.dry_run},
                           console);
  }
  console.flush();
  return status;
}
