// One run of the tool: the lists opened, the data file locked, each list
// converted, and the data file sorted and rewritten once. The dialogue and
// the command line both come here.
#pragma once

#include <span>
#include <string>

#include "base/console.h"
#include "dromel/run_lists.h"
#include "dromel/run_report.h"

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

// How a run goes, as the command line or the dialogue asks.
struct RunOptions {
  Mode mode = Mode::append;
  Output output = Output::summary;
  // In new mode, lists that hold no record, lines rejected or not, make an
  // empty data file even where it holds records.
  bool empty_allowed = false;
  // A list that cannot be opened leaves an empty data file where there is
  // none, as the dialogue of 1992 did (the run fails all the same).
  bool missing_list_makes_data_file = false;
  // The data file that the run replaces is kept as its backup beside it
  // (DROMEL.BAK), in the same step.
  bool backup = false;
  // Everything up to the new data file, and nothing written: the data file
  // is read without being locked or created, the records are sorted and
  // counted, and what the run would show and end with is shown, marked so.
  bool dry_run = false;
};

// Converts the lists in order into the data file and rewrites it once:
// every list is opened before the data file is touched, each converts as a
// run of its own would, and the result is the file that converting them one
// run after another, the first in `mode` and the rest appended, would
// leave. In new mode, lists that together hold no record, whether or not
// they had lines rejected, leave a data file that holds records as it was,
// with status 1 (most often a script's producer that failed or wrote
// nothing, or the wrong file), unless `options.empty_allowed`. What the run shows is `options.output`'s.
// Returns the exit status.
int convert_lists(std::span<const ListName> lists, const RunOptions& options, Console& console);

// Shows the title, asks for the list and the mode, and converts the list.
// Returns the exit status.
int run_dialogue(Console& console);
