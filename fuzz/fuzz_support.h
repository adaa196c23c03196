// What the fuzz harnesses share: a check that stops the fuzzer at a fault,
// and the whole records that an input holds as a data file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/heap_array.h"
#include "record/data_record.h"

inline void check(bool condition) {
  if (!condition) std::abort();
}

// The input's whole records, copied so that they are aligned; the bytes at
// its end that fill no record are left out.
inline HeapArray<DataRecord> records_of(const std::uint8_t* data, std::size_t size) {
  const std::size_t count = size / kRecordSize;
  HeapArray<DataRecord> records;
  records.resize(count);
  if (count > 0) std::memcpy(records.data(), data, count * kRecordSize);
  return records;
}
