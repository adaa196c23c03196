// DROMEL.DAT read without the lock, as dromel-dump reads it: nothing here
// writes, so that a tool that only reads links nothing that does.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "os/file.h"
#include "record/data_record.h"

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

// Opens the data file at `path` as view_data_file() does, to read only some
// of its records by their place in it; `info` gives its size.
bool open_data_file_to_read(const char* path, os::File& file, os::FileInfo& info, std::string* err);

// Why the data file `file`, `size` bytes long, reads as text lines rather
// than records (a list given where a data file was meant): it starts with
// a byte order mark, or its first bytes hold line feeds and no zero byte,
// of which every record holds four. Empty when it may be records, or cannot
// be read.
std::string reads_as_text(const os::File& file, std::uint64_t size);
