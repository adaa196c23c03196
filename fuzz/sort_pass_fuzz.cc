// Fuzzes the sort pass: any bytes as a data file must give a rewrite in
// record order, with no two records equal in that order, none with the drop
// mark, and exactly the records a plain reference keeps: the newest of each
// group of duplicates, less those with the drop mark.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data_record.h"
#include "fuzz_support.h"
#include "os.h"
#include "sort_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const os::HeapArray<DataRecord> records = records_of(data, size);
  const std::size_t count = records.size();

  const RunRecords run(records);
  os::HeapArray<SortEntry> order;
  static ParallelJobs helpers(helpers_for_usable_cpus());
  check(sort_records(run, helpers, order));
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

  std::vector<bool> kept(count);
  const DataRecord* previous = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_kept(run, order, i)) continue;
    const DataRecord& record = records[order[i].index];
    check(!has_drop_mark(record));
    check(previous == nullptr || compare_records(*previous, record) < 0);
    previous = &record;
    kept[order[i].index] = true;
  }

  for (std::size_t i = 0; i < count; ++i) {
    bool newest = true;
    for (std::size_t j = i + 1; j < count && newest; ++j) {
      newest = compare_records(records[i], records[j]) != 0;
    }
    check(kept[i] == (newest && !has_drop_mark(records[i])));
  }
  return 0;
}
