// Fuzzes the sort pass: any bytes as a data file must give an order that
// holds every record once, in record order, and a rewrite whose blocks, as
// the pass hands them on, are in record order, with no two records equal in
// that order, none with the drop mark, and exactly the records a plain
// reference keeps: the newest of each group of duplicates, less those with
// the drop mark.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/heap_array.h"
#include "fuzz_support.h"
#include "record/data_record.h"
#include "sort/sort_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const HeapArray<DataRecord> records = records_of(data, size);
  const std::size_t count = records.size();

  const RunRecords run(records);
  HeapArray<SortEntry> order;
  static ParallelJobs helpers(helpers_for_usable_cpus());
  sort_records(run, helpers, order);
  check(order.size() == count);

  // The order holds every record once, in record order, file order among equals.
  std::vector<bool> seen(count);
  for (std::size_t i = 0; i < count; ++i) {
    check(order[i].index < count && !seen[order[i].index]);
    seen[order[i].index] = true;
    if (i > 0) {
      const int by_order = compare_records(records[order[i - 1].index], records[order[i].index]);
      check(by_order < 0 || (by_order == 0 && order[i - 1].index < order[i].index));
    }
  }

  // What the sort pass hands on for the new file, block by block: in record
  // order, no two equal, none with the drop mark.
  std::vector<DataRecord> handed;
  RewriteCounts counts;
  std::string err;
  check(sort_and_rewrite(run, helpers,
                         [&](std::span<const DataRecord> block, std::string*) {
                           handed.insert(handed.end(), block.begin(), block.end());
                           return true;
                         },
                         counts, &err));
  check(counts.written == handed.size());
  check(counts.duplicates + counts.dropped + counts.written == count);
  for (std::size_t i = 0; i < handed.size(); ++i) {
    check(!has_drop_mark(handed[i]));
    check(i == 0 || compare_records(handed[i - 1], handed[i]) < 0);
  }

  // Exactly the records the plain reference keeps, each handed on as it
  // stands in the file: the newest of each group of duplicates, less those
  // with the drop mark.
  std::vector<bool> kept(count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const DataRecord& record = records[order[i].index];
    if (i + 1 < count && same_place(order[i], order[i + 1])) continue;
    if (has_drop_mark(record)) continue;
    check(next < handed.size() && std::memcmp(&handed[next], &record, sizeof record) == 0);
    ++next;
    kept[order[i].index] = true;
  }
  check(next == handed.size());

  for (std::size_t i = 0; i < count; ++i) {
    bool newest = true;
    for (std::size_t j = i + 1; j < count && newest; ++j) {
      newest = compare_records(records[i], records[j]) != 0;
    }
    check(kept[i] == (newest && !has_drop_mark(records[i])));
  }
  return 0;
}
