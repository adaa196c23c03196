// One run of the tool: the lists opened, the data file locked, each list
// converted, and the data file sorted and rewritten once. The dialogue and
// the command line both come here.
#pragma once

#include <span>
#include <string>

#include "base/console.h"

// Exit statuses.
inline constexpr int kSuccess = 0;
inline constexpr int kFileFailure = 1;    // a file cannot be opened, read or written
inline constexpr int kWrongAnswer = 2;    // the mode answer is not A or N
inline constexpr int kUsageError = 2;     // the command line is not one the tool takes
inline constexpr int kLinesRejected = 3;  // done, but some lines, or bytes of the data file, were left out
inline constexpr int kSummaryLost = 4;    // done, but the summary could not be written

enum class Mode {
  append,  // the lists' records go after those the data file has
  renew,   // the data file holds the lists' records alone
};

// What a run shows on standard output.
enum class Output {
  dialogue,  // the progress lines, and "...File Not Found... !" when a file cannot be opened
  progress,  // the progress lines alone
  summary,   // what became of the records, one fact a line, once the rewrite is done
  nothing,
};

// A list to convert, as it was named.
struct ListName {
  std::string name;
  bool standard_input = false;  // "-" on the command line
  // Typed in answer to the dialogue, where a file that is standard input
  // itself is what follows the answers there.
  bool typed = false;

  // The list as diagnostics name it; "" for an empty name, which would
  // otherwise leave a gap in the message.
  std::string shown() const {
    return standard_input ? "(standard input)" : name.empty() ? "\"\"" : name;
  }
};

// Whether standard output or standard error is the data file, by any name,
// as in `dromel >> DROMEL.DAT`: the run's own lines would end up among its
// records. If so, says so on whichever of the two is not the data file.
bool console_is_data_file();

// The status a run has earned once its new data file is in place: 0, or 3
// when it rejected lines or left out bytes. Safe in a signal handler.
int earned_run_status();

// The status of a run that must end now, from a failure or a signal, once
// abandon_run() has undone it or found the new data file in place already
// (`undone` false): `failure`, or the status the run has earned. Safe in a
// signal handler.
inline int stopped_run_status(bool undone, int failure) { return undone ? failure : earned_run_status(); }

// Converts the lists in order into the data file and rewrites it once:
// every list is opened before the data file is touched, each converts as a
// run of its own would, and the result is the file that converting them one
// run after another, the first in `mode` and the rest appended, would
// leave. In new mode, lists that together hold no record and no rejected
// line leave a data file that holds records as it was, with status 1 (most
// often a script's producer that failed or wrote nothing), unless
// `empty_allowed`. Returns the exit status.
int convert_lists(Mode mode, std::span<const ListName> lists, Output output, Console& console,
                  bool empty_allowed);

// Shows the title, asks for the list and the mode, and converts the list.
// Returns the exit status.
int run_dialogue(Console& console);
