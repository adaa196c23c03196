#include "sort/sort_keys.h"

#include <algorithm>
#include <cmath>

namespace {

// Sorts a stretch of entries that is in file order by number alone, keeping
// file order among equal numbers.
void insertion_sort(std::span<SortEntry> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const SortEntry entry = entries[i];
    std::size_t j = i;
    for (; j > 0 && entries[j - 1].value > entry.value; --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

}  // namespace

// Sorts a key's entries, which come in file order, by number and by file
// order among equal numbers. A comparison sort of a key's hundred or so
// numbers mostly waits on mispredicted branches, so the entries are first
// spread over as many buckets as there are entries, by where each number
// lies between the smallest and the largest; the few in each bucket are then
// put in order by insertion. Spreading and insertion both keep file order.
void sort_key_group(std::span<SortEntry> group, HeapArray<SortEntry>& spread,
                    HeapArray<std::uint32_t>& start) {
  constexpr std::size_t kFew = 24;
  const std::size_t count = group.size();
  if (count <= kFew) return insertion_sort(group);
  const auto [low, high] = std::minmax_element(group.begin(), group.end(), by_number);
  const double smallest = number_of(low->value), range = number_of(high->value) - smallest;
  if (range == 0) return;  // all equal, in file order already
  const double scale = static_cast<double>(count - 1) / range;
  // Where the buckets cannot be had, a comparison sort does without them.
  if (!std::isfinite(scale) || scale <= 0 || !spread.try_reserve(count) || !start.try_reserve(count + 1)) {
    return std::sort(group.begin(), group.end(), by_number);
  }
  spread.resize(count);
  start.resize(count + 1);
  auto bucket = [&](const SortEntry& entry) {
    const double at = (number_of(entry.value) - smallest) * scale;
    return std::min(static_cast<std::size_t>(at), count - 1);
  };
  std::fill(start.begin(), start.end(), 0);
  for (const SortEntry& entry : group) ++start[bucket(entry) + 1];
  for (std::size_t b = 1; b <= count; ++b) start[b] += start[b - 1];
  for (const SortEntry& entry : group) spread[start[bucket(entry)]++] = entry;
  // `start[b]` is now where bucket b ends.
  for (std::size_t b = 0, begin = 0; b < count; begin = start[b++]) {
    const std::span<SortEntry> in_bucket(spread.data() + begin, start[b] - begin);
    if (in_bucket.size() <= kFew) {
      insertion_sort(in_bucket);
    } else {
      std::sort(in_bucket.begin(), in_bucket.end(), by_number);
    }
  }
  std::copy(spread.begin(), spread.end(), group.begin());
}
