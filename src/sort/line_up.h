// The run's records lined up by key: cut into stretches of one key, which
// are put in key order concurrently on the helper threads. The sort pass
// then sorts each key's records on their own.
#pragma once

#include <bit>
#include <cstdint>

#include "base/heap_array.h"
#include "base/parallel_jobs.h"
#include "record/run_records.h"

// Records next to each other in file order that share a key: the list's
// values of header lines that name the same key, or a key's records in an
// already sorted file.
struct Stretch {
  std::uint32_t key;  // the key's rank among the run's distinct keys
  std::uint32_t begin, end;
};

// The run's records as stretches in key order: each key's stretches
// together, in file order, each with its key's rank.
//
// A run of distinct keys of a record each, as a list of a header line a
// value makes, has as many stretches as records, so a stretch is kept in 16
// bytes: its rank, its first record and where it ends. While they are lined
// up, a bit per record marks where the stretches start in file order, which
// tells where each ends.
class LinedUp {
 public:
  std::size_t size() const { return stretches_.size(); }
  std::uint32_t key(std::size_t s) const { return static_cast<std::uint32_t>(stretches_[s].key); }
  std::uint32_t begin(std::size_t s) const { return stretches_[s].begin(); }
  Stretch operator[](std::size_t s) const {
    return {key(s), begin(s), static_cast<std::uint32_t>(stretches_[s].rest >> 32)};
  }

  // The stretches of the run's records: cut chunk by chunk concurrently on
  // the helper threads, spread over ranges of keys by a sample of them, and
  // the ranges sorted concurrently.
  // REQUIRES: records.size() <= kMaxRunRecords.
  void line_up(const RunRecords& records, ParallelJobs& helpers);

 private:
  // While the stretches are lined up, `key` holds the first eight bytes of
  // the key as a big-endian number, so that comparing numbers compares the
  // bytes, and `rest` the next four above the number of the stretch's first
  // record; then `key` holds the rank, and `rest` where the stretch ends
  // above where it begins.
  struct Entry {
    std::uint64_t key;
    std::uint64_t rest;
    std::uint32_t begin() const { return static_cast<std::uint32_t>(rest); }
  };
  static_assert(sizeof(Entry) == 16);

  static void sort_by_key(Entry* entries, Entry* spare, std::size_t count, unsigned byte);

  // The first record after `begin` that starts a stretch, or the end of
  // the run.
  std::uint32_t end_of(std::uint32_t begin) const {
    std::size_t word = (std::size_t{begin} + 1) / 64;
    std::uint64_t bits = starts_[word] & (~std::uint64_t{0} << ((begin + 1) % 64));
    while (bits == 0) bits = starts_[++word];
    return static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
  }

  HeapArray<Entry> stretches_;
  // While they are lined up, a bit per record, set where a stretch starts,
  // and one for the end of the run.
  HeapArray<std::uint64_t> starts_;
};
