// One key's records at a time, gathered from their stretches of the lined-up
// order and sorted by number, file order among equal numbers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/compiler.h"
#include "base/heap_array.h"
#include "record/run_records.h"
#include "sort/line_up.h"
#include "sort/sort_keys.h"

// The sort entry of the record at `i`, whose key has rank `key`.
inline SortEntry entry_of(const RunRecords& records, std::size_t i, std::uint32_t key) {
  return {order_bits(records.number(i)), key, static_cast<std::uint32_t>(i)};
}

// One key's entries at a time, sorted, with the memory that sorting them
// needs kept from key to key.
class KeyGroup {
 public:
  std::span<const SortEntry> entries() const { return group_; }

  // Sorts `entries`, which come in file order, by number, file order among
  // equal numbers, with the memory this group keeps for sorting.
  void sort(std::span<SortEntry> entries) {
    if (!std::is_sorted(entries.begin(), entries.end(), by_number)) {
      sort_key_group(entries, spread_, bucket_start_);
    }
  }

  // Gathers the entries of the key whose stretches start at `lined_up[s]`
  // and sorts them by number, file order among equal numbers; `s` moves past
  // the key's stretches.
  void gather_sorted(const RunRecords& records, const LinedUp& lined_up, std::size_t& s) {
    const std::uint32_t key = lined_up.key(s);
    group_.resize(0);
    for (; s < lined_up.size() && lined_up.key(s) == key; ++s) {
      if (s + kAhead < lined_up.size()) prefetch(records, lined_up.begin(s + kAhead));
      if (s + kAhead / 2 < lined_up.size()) prefetch_image(records, lined_up.begin(s + kAhead / 2));
      gather(records, lined_up[s]);
    }
    sort(group_);
  }

  // Calls `take(entry)` with the entry of each of a stretch's records, in
  // file order.
  template <typename Take>
  static void for_each_entry(const RunRecords& records, const Stretch& stretch, Take take) {
    const std::size_t count = stretch.end - stretch.begin;
    if (records.is_old(stretch.begin)) {
      for (std::size_t k = 0; k < count; ++k) take(entry_of(records, stretch.begin + k, stretch.key));
    } else {
      const ListPart::Value* const values = list_values(records, stretch);
      for (std::size_t k = 0; k < count; ++k) take(list_entry(values[k], stretch, k));
    }
  }

  // The entry of record `k` of a stretch.
  static SortEntry entry_at(const RunRecords& records, const Stretch& stretch, std::size_t k) {
    if (records.is_old(stretch.begin)) return entry_of(records, stretch.begin + k, stretch.key);
    return list_entry(list_values(records, stretch)[k], stretch, k);
  }

 private:
  // Adds the entries of a stretch's records.
  void gather(const RunRecords& records, const Stretch& stretch) {
    const std::size_t count = stretch.end - stretch.begin;
    group_.extend(count);
    SortEntry* entries = group_.end() - count;
    for_each_entry(records, stretch, [&entries](const SortEntry& entry) { *entries++ = entry; });
  }

  static SortEntry list_entry(const ListPart::Value& value, const Stretch& stretch, std::size_t k) {
    return {order_bits(cents_number(value.cents)), stretch.key, static_cast<std::uint32_t>(stretch.begin + k)};
  }

  // The values of a stretch of a list's records.
  static const ListPart::Value* list_values(const RunRecords& records, const Stretch& stretch) {
    const ListRecords& list = *records.list;
    const ListRecords::Place at = list.place(stretch.begin - records.old.size());
    return list.parts()[at.part].values.data() + at.at;
  }

  // The stretches lie all over memory, so the first record of each is asked
  // for a few turns ahead, and the image of a list's record half as many
  // turns ahead, once its value has come.
  static constexpr std::size_t kAhead = 16;
  static void prefetch(const RunRecords& records, std::uint32_t begin) {
    if (records.is_old(begin)) {
      fetch_ahead(records.old.data() + begin);
    } else {
      records.list->prefetch(begin - records.old.size());
    }
  }
  static void prefetch_image(const RunRecords& records, std::uint32_t begin) {
    if (!records.is_old(begin)) records.list->prefetch_image(begin - records.old.size());
  }

  HeapArray<SortEntry> group_, spread_;
  HeapArray<std::uint32_t> bucket_start_;
};
