// DROMEL.DAT on disk: opening it under an exclusive lock that is held until
// the run is over, reading its records, and replacing it as a whole.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "data_record.h"
#include "os.h"

// The data file, open and locked against other runs.
struct LockedDataFile {
  os::File file;
  struct stat status {};
  bool created = false;  // whether this run made it, empty
};

// Opens DROMEL.DAT for reading and writing, creating it if it is missing,
// locks it, and clears away what killed runs left beside it. Waits for
// another run that holds the lock, saying so once on standard error through
// `on_wait`. Returns 0 or an errno value.
int open_data_file(LockedDataFile& data, const std::function<void()>& on_wait);

// Gives up a data file that a failed run created, so that the run leaves
// the folder as it found it.
void abandon(LockedDataFile& data);

// The whole records of the data file, read in place through `mapping`;
// bytes at its end that do not fill a record are left out. Returns 0 or an
// errno value.
int map_records(const LockedDataFile& data, os::MappedFile& mapping,
                std::span<const DataRecord>& records);

// A data file opened only to be read, without the lock: its whole records
// read in place, and the bytes at its end that fill no record. A run that
// replaces the file meanwhile leaves this view on the old one, whole.
struct DataFileView {
  os::File file;
  os::MappedFile mapping;
  std::span<const DataRecord> records;
  std::size_t trailing_bytes = 0;
};

// Opens the data file at `path` and maps its records. False, with `err`
// saying why, when it cannot be read.
bool view_data_file(const char* path, DataFileView& view, std::string* err);

// The new contents of the data file, written beside it and put in its place
// in one step only when complete and on disk, so that the data file is at
// every moment either the old file or the new one.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the new file if it was not put in place.
  ~ReplacementFile();

  int create();
  // Buffered; a failure may show only in a later call.
  int append(const DataRecord& record) {
    if (buffer_.size() == buffer_.capacity()) {
      if (const int error = flush()) return error;
    }
    buffer_.push_back(record);
    return 0;
  }
  // Writes what is buffered, syncs the file, gives it the owner and
  // permission bits of `original`, renames it over the data file and syncs
  // the folder. A failure before the rename leaves the data file as it was.
  int commit(const struct stat& original);

 private:
  int flush();
  void discard();

  os::File file_;
  bool named_ = false;  // whether the new file has its temporary name yet
  bool committed_ = false;
  os::HeapArray<DataRecord> buffer_;
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t started_ = 0;  // bytes whose writing back has been started
};

// Removes the names a signal left half-made, from inside the handler.
void discard_replacement_on_signal();
