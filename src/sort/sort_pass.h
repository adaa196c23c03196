// The second phase of every run: the whole data file brought into record
// order, one record kept of each group of duplicates, every record with the
// drop mark left out, and the rest handed on, in record order, as the
// contents of the new data file. The pass knows nothing of files: the run
// gives it a sink that writes what it is handed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/heap_array.h"
#include "base/parallel_jobs.h"
#include "record/data_record.h"
#include "record/run_records.h"
#include "sort/sort_keys.h"

// Fills `order` with one entry per record, in record order, file order among
// equal records, sorting on `helpers`.
// REQUIRES: records.size() <= kMaxRunRecords.
void sort_records(const RunRecords& records, ParallelJobs& helpers, HeapArray<SortEntry>& order);

// Whether two entries of a sorted order are duplicates of each other.
inline bool same_place(const SortEntry& a, const SortEntry& b) {
  return a.key == b.key && a.value == b.value;
}

// Whether entry `i` of a sorted order is the last of its group of duplicates
// in file order, the newest, which is the one kept.
inline bool is_newest(std::span<const SortEntry> order, std::size_t i) {
  return i + 1 == order.size() || !same_place(order[i], order[i + 1]);
}

// What a rewrite did with each record of the run: every one is a duplicate
// of a newer one, or the newest of its group, which is left out for the drop
// mark or written.
struct RewriteCounts {
  std::uint64_t duplicates = 0;
  std::uint64_t dropped = 0;
  std::uint64_t written = 0;
};

// Takes the next records of the new data file, which follow those it took
// before; false, with `err` saying why, when they cannot be kept.
using RecordSink = std::function<bool(std::span<const DataRecord> records, std::string* err)>;

// Sorts `records` on `helpers` and hands the records the new data file keeps
// to `sink`, block by block in record order, counting what became of every
// record in `counts`. False, with `err` saying why, when the run holds more
// records than can be sorted or the sink fails; the sink has then been
// handed part of the records at most.
bool sort_and_rewrite(const RunRecords& records, ParallelJobs& helpers, const RecordSink& sink,
                      RewriteCounts& counts, std::string* err);
