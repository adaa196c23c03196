// The lists of a run as files: named on the command line or typed in the
// dialogue, opened before the data file is touched, and checked, once read,
// to be the files that were opened.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "os/file.h"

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

// A list opened for the run, and what its conversion made.
struct OpenList {
  const ListName* name;
  os::File file;  // open from its check to its turn, or again at its turn
  os::FileInfo info;
  std::uint64_t records = 0;
  std::uint64_t rejected_lines = 0;
  bool standard_input = false;  // read from standard input, after the answers
};

// Opens every list for reading, in order, and closes again those that can
// be opened again at their turn (see `open_at_its_turn`), so that a run
// takes as many lists as it is given, not only as many as it may hold open.
// False, with `err` saying why, at the first that cannot be opened.
bool open_lists(std::span<const ListName> names, std::span<OpenList> lists, std::string* err);

// Makes sure a list is open at its turn: opened again where it was closed
// after its check, and still the file that was checked. False, with `err`
// saying why, when it is not.
bool open_at_its_turn(OpenList& list, std::string* err);

// Whether a list that is a plain file is still, once converted, the file
// that was checked: one shortened, lengthened or written to while it was
// read, by another program or by the run's own messages (`2>> LIST`), gave
// part of its text, or pieces from before and after the change, which no
// run must take for the list. A standard input that is a plain file is
// checked so too (`dromel -a - < LIST`): written in place while read, it
// gave a mix of its text before and after, as a named list would. Other
// lists, pipes and devices, cannot tell. False, with `err` saying why, when
// it is not.
bool unchanged_while_read(const OpenList& list, std::string* err);
