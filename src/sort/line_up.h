// The run's records lined up by key: cut into stretches of one key, which
// are put in key order concurrently on the helper threads. The sort pass
// then sorts each key's records on their own.
#pragma once

#include <cstdint>

#include "base/heap_array.h"
#include "base/parallel_jobs.h"
#include "record/run_records.h"

// Records next to each other in file order that share a key: the list's
// values of one header line, or a key's records in an already sorted file.
struct Stretch {
  std::uint32_t key;  // the key's number, then its rank
  std::uint32_t begin, end;
  // For the lists' values, the part they are in and the image they share
  // there.
  std::uint32_t part;
  std::uint32_t image;
};

// The run's records as stretches in key order: each key's stretches
// together, file order among them, and each with its key's rank among the
// distinct keys. The stretches are cut chunk by chunk concurrently on the
// helper threads, spread over ranges of keys by a sample of them, and the
// ranges sorted concurrently.
// REQUIRES: records.size() <= kMaxRunRecords.
void line_up_stretches(const RunRecords& records, ParallelJobs& helpers,
                       HeapArray<Stretch>& lined_up);
