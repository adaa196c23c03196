// One run of the tool, from the title screen to the exit status.
#pragma once

#include "console.h"

// Exit statuses.
inline constexpr int kSuccess = 0;
inline constexpr int kFileFailure = 1;    // a file cannot be opened, read or written
inline constexpr int kWrongAnswer = 2;    // the mode answer is not A or N
inline constexpr int kUsageError = 2;     // an argument other than --help or --version
inline constexpr int kLinesRejected = 3;  // done, but some lines of the list were rejected

// Asks for the list and the mode, converts the list into the data file, then
// sorts the data file and rewrites it. Returns the exit status.
int run(Console& console);
