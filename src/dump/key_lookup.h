// The records of a few keys, found in a data file by halving it in record
// order, so that a lookup in a file of any size reads a few pages of it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "os/file.h"
#include "record/data_record.h"

// Records of a data file with their numbers in it, counted from 1.
struct NumberedRecords {
  std::vector<DataRecord> records;
  std::vector<std::uint64_t> numbers;
};

// Two records a lookup read that stand out of record order: `later`, by its
// number, sorts before `earlier`. No record is numbered 0.
struct Disorder {
  std::uint64_t earlier = 0, later = 0;
  explicit operator bool() const { return later != 0; }
};

// Finds, in file order, the records of the data file `file`, `count` records
// long, whose key is one of `keys`: the first record of each key by halving
// the file, then its records up to the first of another key, each read by
// its place in the file. Every record read is checked against those read
// before, in record order: the records the halving compares and the one on
// each side of each, the key's records, and the one on each side of them. When two are out of order,
// `disorder` names them, and what was found is not to be trusted: the file is
// not sorted, and records of the key may stand anywhere in it. A file whose
// records out of order are none of those read looks sorted here.
// False, with `err` saying why, when the file cannot be read.
bool find_key_records(const os::File& file, std::uint64_t count, std::span<const std::string> keys,
                      NumberedRecords& found, Disorder& disorder, std::string* err);

// The same, passing each record found to `take` with its number as it is
// read, instead of keeping it.
using TakeRecord = std::function<void(std::uint64_t number, const DataRecord& record)>;
bool find_key_records(const os::File& file, std::uint64_t count, std::span<const std::string> keys,
                      const TakeRecord& take, Disorder& disorder, std::string* err);

// Reads records `first` to `first + count - 1` of `file`, counted from 0, a
// block of a megabyte or so at a time, each passed to `take`. False, with
// `err` saying why, when they cannot be read.
bool read_records(const os::File& file, std::uint64_t first, std::uint64_t count,
                  const std::function<void(std::span<const DataRecord> block)>& take, std::string* err);

// The records of `records` whose key is one of `keys`, in file order.
NumberedRecords filter_by_key(std::span<const DataRecord> records, std::span<const std::string> keys);
