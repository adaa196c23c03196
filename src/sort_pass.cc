#include "sort_pass.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "parallel_jobs.h"

namespace {

// A key as two big-endian words, so that comparing the words compares the
// bytes; the bytes after the key's text are zero.
struct KeyWords {
  std::uint64_t high, low;
  friend bool operator==(const KeyWords&, const KeyWords&) = default;
  friend auto operator<=>(const KeyWords&, const KeyWords&) = default;
};

KeyWords key_words(const DataRecord& record) {
  unsigned char bytes[16] = {};
  const std::string_view key = field_text(record.key);
  std::memcpy(bytes, key.data(), key.size());
  std::uint64_t high, low;
  std::memcpy(&high, bytes, 8);
  std::memcpy(&low, bytes + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
  }
  return {high, low};
}

// Bits of a number that compare as unsigned integers the way the numbers
// compare; 0 and -0 give the same bits. Value fields never hold NaN.
std::uint64_t order_bits(double number) {
  if (number == 0) number = 0;
  const auto bits = std::bit_cast<std::uint64_t>(number);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The number whose order bits these are.
double number_of(std::uint64_t bits) {
  return std::bit_cast<double>((bits >> 63) != 0 ? bits & ~(std::uint64_t{1} << 63) : ~bits);
}

bool by_number(const SortEntry& a, const SortEntry& b) {
  return a.value != b.value ? a.value < b.value : a.index < b.index;
}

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

// Sorts a key's entries, which come in file order, by number and by file
// order among equal numbers. A comparison sort of a key's hundred or so
// numbers mostly waits on mispredicted branches, so the entries are first
// spread over as many buckets as there are entries, by where each number
// lies between the smallest and the largest; the few in each bucket are then
// put in order by insertion. Spreading and insertion both keep file order.
void sort_key_group(std::span<SortEntry> group, os::HeapArray<SortEntry>& spread,
                    os::HeapArray<std::uint32_t>& start) {
  constexpr std::size_t kFew = 24;
  const std::size_t count = group.size();
  if (count <= kFew) return insertion_sort(group);
  const auto [low, high] = std::minmax_element(group.begin(), group.end(), by_number);
  const double smallest = number_of(low->value), range = number_of(high->value) - smallest;
  if (range == 0) return;  // all equal, in file order already
  const double scale = static_cast<double>(count - 1) / range;
  if (!std::isfinite(scale) || scale <= 0 || !spread.resize(count) || !start.resize(count + 1)) {
    return std::sort(group.begin(), group.end(), by_number);
  }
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

// Numbers the distinct keys in the order they first appear.
class KeyNumbers {
 public:
  bool init() { return grow(1 << 12); }

  // The number of `key`, given a new one if it has none; UINT32_MAX when
  // memory cannot be had.
  std::uint32_t number(const KeyWords& key) {
    for (std::size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
      std::uint32_t& entry = slots_[slot];
      if (entry == kEmpty) {
        if (!keys_.push_back(key)) return kEmpty;
        entry = static_cast<std::uint32_t>(keys_.size() - 1);
        if (keys_.size() * 2 > slots_.size() && !grow(slots_.size() * 2)) return kEmpty;
        return static_cast<std::uint32_t>(keys_.size() - 1);
      }
      if (keys_[entry] == key) return entry;
    }
  }

  const os::HeapArray<KeyWords>& keys() const { return keys_; }

  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

 private:
  static std::size_t hash(const KeyWords& key) {
    std::uint64_t x = key.high ^ (key.low * 0x9e3779b97f4a7c15u);
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93u;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }

  bool grow(std::size_t size) {
    os::HeapArray<std::uint32_t> bigger;
    if (!bigger.resize(size)) return false;
    std::fill(bigger.begin(), bigger.end(), kEmpty);
    mask_ = size - 1;
    for (std::uint32_t number = 0; number < keys_.size(); ++number) {
      std::size_t slot = hash(keys_[number]) & mask_;
      while (bigger[slot] != kEmpty) slot = (slot + 1) & mask_;
      bigger[slot] = number;
    }
    slots_ = std::move(bigger);
    return true;
  }

  os::HeapArray<KeyWords> keys_;
  os::HeapArray<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// Asks for the cache line at `address` ahead of its use. Written out for
// x86, where the compiler otherwise drops such requests from the loop below.
inline void fetch_ahead(const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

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

// Cuts the records into stretches, numbering their keys on the way. False
// when memory cannot be had.
bool cut_into_stretches(const RunRecords& records, KeyNumbers& numbers,
                        os::HeapArray<Stretch>& stretches) {
  const std::span<const DataRecord> old = records.old;
  auto add_stretch = [&](const DataRecord& record, std::size_t begin, std::uint32_t part,
                         std::uint32_t image) {
    const std::uint32_t number = numbers.number(key_words(record));
    const auto first = static_cast<std::uint32_t>(begin);
    return number != KeyNumbers::kEmpty && stretches.push_back({number, first, first + 1, part, image});
  };
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (i > 0 && std::memcmp(old[i].key.data(), old[i - 1].key.data(), old[i].key.size()) == 0) {
      stretches[stretches.size() - 1].end++;
    } else if (!add_stretch(old[i], i, 0, 0)) {
      return false;
    }
  }
  if (records.list == nullptr) return true;
  const std::span<const ListPart> parts = records.list->parts();
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const ListPart& part = parts[p];
    const std::size_t first = old.size() + records.list->first_of(p);
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (i > 0 && part.image_index(i) == part.image_index(i - 1)) {
        stretches[stretches.size() - 1].end++;
      } else if (!add_stretch(part.image_of(i), first + i, static_cast<std::uint32_t>(p),
                              part.image_index(i))) {
        return false;
      }
    }
  }
  return true;
}

// Ranks the distinct keys: `rank[number]` is the place of key `number` in
// key order. False when memory cannot be had.
bool rank_keys(const os::HeapArray<KeyWords>& keys, os::HeapArray<std::uint32_t>& rank) {
  os::HeapArray<std::uint32_t> by_key;
  if (!by_key.resize(keys.size()) || !rank.resize(keys.size())) return false;
  for (std::uint32_t number = 0; number < keys.size(); ++number) by_key[number] = number;
  std::sort(by_key.begin(), by_key.end(),
            [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  for (std::uint32_t r = 0; r < keys.size(); ++r) rank[by_key[r]] = r;
  return true;
}

// Lines the stretches up by the rank of their keys, in file order within a
// rank, and gives each its key's rank. False when memory cannot be had.
bool line_up_by_rank(os::HeapArray<Stretch>& stretches, const os::HeapArray<std::uint32_t>& rank,
                     os::HeapArray<Stretch>& lined_up) {
  os::HeapArray<std::uint32_t> start;
  if (!start.resize(rank.size() + 1) || !lined_up.resize(stretches.size())) return false;
  for (Stretch& stretch : stretches) {
    stretch.key = rank[stretch.key];
    ++start[stretch.key + 1];
  }
  for (std::size_t r = 1; r <= rank.size(); ++r) start[r] += start[r - 1];
  for (const Stretch& stretch : stretches) lined_up[start[stretch.key]++] = stretch;
  return true;
}

// The run's records as stretches in key order: each key's stretches
// together, file order among them. False when memory cannot be had.
bool line_up_stretches(const RunRecords& records, os::HeapArray<Stretch>& lined_up) {
  if (records.size() > kMaxRunRecords) return false;
  KeyNumbers numbers;
  os::HeapArray<Stretch> stretches;
  os::HeapArray<std::uint32_t> rank;
  return numbers.init() && cut_into_stretches(records, numbers, stretches) &&
         rank_keys(numbers.keys(), rank) && line_up_by_rank(stretches, rank, lined_up);
}

// The sort entry of the record at `i`, whose key has rank `key`.
SortEntry entry_of(const RunRecords& records, std::size_t i, std::uint32_t key) {
  return {order_bits(records.number(i)), key, static_cast<std::uint32_t>(i)};
}

// One key's entries at a time, sorted, with the memory that sorting them
// needs kept from key to key.
class KeyGroup {
 public:
  std::span<const SortEntry> entries() const { return group_; }

  // Gathers the entries of the key whose stretches start at `lined_up[s]`
  // and sorts them by number, file order among equal numbers; `s` moves past
  // the key's stretches. False when memory cannot be had.
  bool gather_sorted(const RunRecords& records, std::span<const Stretch> lined_up, std::size_t& s) {
    const std::uint32_t key = lined_up[s].key;
    group_.resize(0);
    for (; s < lined_up.size() && lined_up[s].key == key; ++s) {
      if (s + kAhead < lined_up.size()) prefetch(records, lined_up[s + kAhead]);
      if (!gather(records, lined_up[s])) return false;
    }
    if (!std::is_sorted(group_.begin(), group_.end(), by_number)) {
      sort_key_group(group_, spread_, bucket_start_);
    }
    return true;
  }

 private:
  // Adds the entries of a stretch's records.
  bool gather(const RunRecords& records, const Stretch& stretch) {
    const std::size_t count = stretch.end - stretch.begin;
    if (!group_.extend(count)) return false;
    SortEntry* const entries = group_.end() - count;
    if (records.is_old(stretch.begin)) {
      for (std::size_t k = 0; k < count; ++k) {
        entries[k] = entry_of(records, stretch.begin + k, stretch.key);
      }
    } else {
      const ListPart::Value* const values = list_values(records, stretch);
      for (std::size_t k = 0; k < count; ++k) {
        entries[k] = {order_bits(cents_number(values[k].cents)), stretch.key,
                      static_cast<std::uint32_t>(stretch.begin + k)};
      }
    }
    return true;
  }

  // The values of a stretch of a list's records.
  static const ListPart::Value* list_values(const RunRecords& records, const Stretch& stretch) {
    const ListRecords& list = *records.list;
    return list.parts()[stretch.part].values.data() +
           (stretch.begin - records.old.size() - list.first_of(stretch.part));
  }

  // The stretches lie all over memory, so each is asked for a few turns
  // ahead, with the image its records are made from.
  static constexpr std::size_t kAhead = 16;
  static void prefetch(const RunRecords& records, const Stretch& stretch) {
    if (records.is_old(stretch.begin)) {
      fetch_ahead(records.old.data() + stretch.begin);
    } else {
      const ListPart::Value* const first = list_values(records, stretch);
      fetch_ahead(first);
      fetch_ahead(first + std::min<std::size_t>(8, stretch.end - stretch.begin - 1));
      const char* const image =
          reinterpret_cast<const char*>(records.list->parts()[stretch.part].images.data() + stretch.image);
      fetch_ahead(image);
      fetch_ahead(image + sizeof(DataRecord) - 1);
    }
  }

  os::HeapArray<SortEntry> group_, spread_;
  os::HeapArray<std::uint32_t> bucket_start_;
};

// Calls `take(group)` for each key in key order, with the entries of the
// key's records sorted by number and by file order among equal numbers;
// stops when `take` returns false. False when memory cannot be had.
template <typename Take>
bool visit_in_order(const RunRecords& records, Take take) {
  os::HeapArray<Stretch> lined_up;
  if (!line_up_stretches(records, lined_up)) return false;
  KeyGroup group;
  for (std::size_t s = 0; s < lined_up.size();) {
    if (!group.gather_sorted(records, lined_up, s)) return false;
    if (!take(group.entries())) break;
  }
  return true;
}

// Keys in blocks of about this many records, 1 MiB of the new file, are
// sorted and made into its records at once.
constexpr std::size_t kBlockRecords = (1 << 20) / kRecordSize;

// The end of the block of keys whose stretches start at `lined_up[first]`:
// whole keys, about kBlockRecords records.
std::size_t end_of_block(std::span<const Stretch> lined_up, std::size_t first) {
  std::size_t s = first, count = 0;
  for (; s < lined_up.size() && count < kBlockRecords; ++s) count += lined_up[s].end - lined_up[s].begin;
  while (s < lined_up.size() && lined_up[s].key == lined_up[s - 1].key) ++s;
  return s;
}

// A block of keys, the stretches [first, last) of the lined-up order, and
// what sorting it made: the records of the new file, at most
// kKeptRecords at a time, and what became of the others. A block whose
// records do not fit at once, as one key of millions of values makes, is
// made into records in turns, each written before the next is made, so that
// the new file is never held whole in memory.
struct KeyBlock {
  std::size_t first = 0, last = 0;
  std::size_t next = 0;       // the stretch where the next key starts
  std::size_t entry = 0;      // entries of the key in `group` made into records
  bool in_group = false;      // whether `group` holds a key not yet done
  KeyGroup group;
  os::HeapArray<DataRecord> kept;
  RewriteCounts counts;
  bool out_of_memory = false;

  bool done() const { return !in_group && next == last; }
};

// The most records a block holds at once: twice a block's usual share, so
// that a block whose last key goes on a little is still made in one turn.
constexpr std::size_t kKeptRecords = 2 * kBlockRecords;

// Makes the block's next records, from where it got to, until it is done or
// holds kKeptRecords of them.
void make_block_records(const RunRecords& records, std::span<const Stretch> lined_up,
                        KeyBlock& block) {
  block.kept.resize(0);
  for (;;) {
    if (!block.in_group) {
      if (block.next == block.last) return;
      if (!block.group.gather_sorted(records, lined_up, block.next)) {
        block.out_of_memory = true;
        return;
      }
      block.in_group = true;
      block.entry = 0;
    }
    const std::span<const SortEntry> group = block.group.entries();
    for (; block.entry < group.size(); ++block.entry) {
      if (block.kept.size() == kKeptRecords) return;
      const std::size_t i = block.entry;
      if (!is_newest(group, i)) {
        ++block.counts.duplicates;
      } else if (records.has_drop_mark(group[i].index)) {
        ++block.counts.dropped;
      } else if (block.kept.push_back(records[group[i].index])) {
        ++block.counts.written;
      } else {
        block.out_of_memory = true;
        return;
      }
    }
    block.in_group = false;
  }
}

// Sorts a block's keys one by one and makes the first records the new file
// keeps of them.
void sort_block(const RunRecords& records, std::span<const Stretch> lined_up, KeyBlock& block) {
  block.next = block.first;
  block.in_group = false;
  block.counts = {};
  block.out_of_memory = false;
  make_block_records(records, lined_up, block);
}

}  // namespace

bool sort_records(const RunRecords& records, os::HeapArray<SortEntry>& order) {
  order.resize(0);
  bool room = true;
  const bool sorted = visit_in_order(records, [&](std::span<const SortEntry> group) {
    room = order.extend(group.size());
    if (room) std::copy(group.begin(), group.end(), order.end() - group.size());
    return room;
  });
  return sorted && room;
}

namespace {

// Sorts blocks of keys and makes them into records at once on the helpers,
// while this thread writes those done to the new file in key order. False,
// with `err` saying why, when a write fails; `room` turns false when memory
// runs out.
bool write_in_key_blocks(const RunRecords& records, std::span<const Stretch> lined_up,
                         ReplacementFile& replacement, RewriteCounts& counts, bool& room,
                         std::string* err) {
  std::vector<KeyBlock> blocks;  // outlives the helpers that fill them
  ParallelJobs helpers;
  blocks.resize(helpers.window());
  std::size_t next = 0, given = 0, written = 0;
  for (;;) {
    while (next < lined_up.size() && given - written < blocks.size()) {
      KeyBlock& block = blocks[given % blocks.size()];
      block.first = next;
      next = block.last = end_of_block(lined_up, next);
      helpers.give([&records, lined_up, &block] { sort_block(records, lined_up, block); });
      ++given;
    }
    if (written == given) return true;
    KeyBlock& block = blocks[written % blocks.size()];
    if (!helpers.wait_for(written++)) {
      room = false;
      return true;
    }
    // A block made in turns has the rest of its records made here, each
    // turn written before the next is made.
    for (;;) {
      if (block.out_of_memory) {
        room = false;
        return true;
      }
      if (!replacement.append(block.kept, err)) return false;
      if (block.done()) break;
      make_block_records(records, lined_up, block);
    }
    counts.duplicates += block.counts.duplicates;
    counts.dropped += block.counts.dropped;
    counts.written += block.counts.written;
  }
}

}  // namespace

bool sort_and_rewrite(const RunRecords& records, LockedDataFile& data,
                      RewriteCounts& counts, std::string* err) {
  if (records.size() > kMaxRunRecords) {
    *err = std::string(kDataFileName) + ": " + too_many_records();
    return false;
  }
  auto no_memory = [&] {
    *err = "not enough memory to sort the records";
    return false;
  };
  ReplacementFile replacement;
  if (!replacement.create(data, err)) return false;
  os::HeapArray<Stretch> lined_up;
  if (!line_up_stretches(records, lined_up)) return no_memory();
  counts = {};
  bool room = true;
  if (!write_in_key_blocks(records, lined_up, replacement, counts, room, err)) return false;
  if (!room) return no_memory();
  return replacement.commit(data, err);
}
