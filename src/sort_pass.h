// The second phase of every run: the whole data file brought into record
// order, one record kept of each group of duplicates, every record with the
// drop mark left out, and the rest written as the new data file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "data_file.h"
#include "data_record.h"
#include "os.h"
#include "parallel_jobs.h"
#include "run_records.h"

// A record's place in the order: its key's rank among the distinct keys and
// its value as bits that order like the number, then its place in the file.
struct SortEntry {
  std::uint64_t value;
  std::uint32_t key;
  std::uint32_t index;
};

// Fills `order` with one entry per record, in record order, file order among
// equal records, sorting on `helpers`. False when memory cannot be had.
bool sort_records(const RunRecords& records, ParallelJobs& helpers, os::HeapArray<SortEntry>& order);

// Whether two entries of a sorted order are duplicates of each other.
inline bool same_place(const SortEntry& a, const SortEntry& b) {
  return a.key == b.key && a.value == b.value;
}

// Whether entry `i` of a sorted order is the last of its group of duplicates
// in file order, the newest, which is the one kept.
inline bool is_newest(std::span<const SortEntry> order, std::size_t i) {
  return i + 1 == order.size() || !same_place(order[i], order[i + 1]);
}

// Whether the new data file holds the record at entry `i` of a sorted order:
// the newest of its group, unless it carries the drop mark.
inline bool is_kept(const RunRecords& records, std::span<const SortEntry> order, std::size_t i) {
  return is_newest(order, i) && !records.has_drop_mark(order[i].index);
}

// What a rewrite did with each record of the run: every one is a duplicate
// of a newer one, or the newest of its group, which is left out for the drop
// mark or written.
struct RewriteCounts {
  std::uint64_t duplicates = 0;
  std::uint64_t dropped = 0;
  std::uint64_t written = 0;
};

// Sorts `records` on `helpers` and writes the records that are kept as the new data file
// in place of the old one, counting what became of them in `counts`. On
// failure `err` says what went wrong and the data file is as it was.
bool sort_and_rewrite(const RunRecords& records, ParallelJobs& helpers, LockedDataFile& data,
                      RewriteCounts& counts, std::string* err);
