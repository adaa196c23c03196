// DROMEL.DAT on disk: opening it under an exclusive lock that is held until
// its replacement is in place, reading its records, and replacing it as a
// whole.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "os/data_file.h"
#include "record/data_record.h"

// The data file, open and locked against other runs.
using LockedDataFile = os::DataFile;

// Opens DROMEL.DAT for reading, creating it if it is missing, locks it, and
// clears away what killed runs left beside it, but for the files of
// `lists`. A symbolic link is followed: the file it names is the one locked,
// read and replaced, and the new file is made in that file's folder, so that
// the link stays a link. A link to a missing file is refused. Waits for another run that holds the lock,
// saying so once on standard error through `on_wait`. False, with the
// reason in `err`, when the data file cannot be had.
bool open_data_file(LockedDataFile& data, std::span<const os::FileId> lists,
                    const std::function<void()>& on_wait, std::string* err);

// For a run that writes nothing: opens DROMEL.DAT to be read alone, neither
// created nor locked, and clears nothing beside it, so that the folder is
// left as it was. A missing one is read as the empty file a run would make
// of it. False, with the reason in `err`, when it cannot be read.
bool look_at_data_file(LockedDataFile& data, std::string* err);

// The whole records of the data file, read in place through its mapping;
// bytes at its end that do not fill a record are left out.
bool map_records(LockedDataFile& data, std::span<const DataRecord>& records, std::string* err);

// Lets other runs at the data file, once the new file is in place.
void release_data_file(LockedDataFile& data);

// The new contents of the data file, written beside it and put in its place
// in one step only when complete and on disk, so that the data file is at
// every moment either the old file or the new one. Each failure's `err`
// names the step that failed.
class ReplacementFile {
 public:
  // With `backup`, the file the commit replaces is kept as DROMEL.BAK
  // beside it, in the same step.
  bool create(const LockedDataFile& data, bool backup, std::string* err);
  // Writes a block of records after those appended before.
  bool append(std::span<const DataRecord> records, std::string* err);
  // Puts the new file in place of the data file, with its owner and
  // permission bits. The data file's mapping is closed first. A failure
  // leaves the data file as it was.
  bool commit(LockedDataFile& data, std::string* err);

 private:
  os::NewFile file_;
};
