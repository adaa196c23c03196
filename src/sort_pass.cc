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

// A stretch with its key, while the stretches are put in key order.
struct KeyedStretch {
  KeyWords key;
  Stretch stretch;
};

// Key order, file order within a key.
bool in_key_order(const KeyedStretch& a, const KeyedStretch& b) {
  return a.key != b.key ? a.key < b.key : a.stretch.begin < b.stretch.begin;
}

// Records of the run cut into stretches on their own, at once with the
// others: a run of the data file's records, or a part of the lists'. A key's
// records that go on past the end of one are a stretch of the next as well;
// the two lie next to each other in key order, as one would.
struct Chunk {
  std::size_t begin = 0, end = 0;  // the data file's records, if no part
  const ListPart* part = nullptr;
  std::uint32_t part_number = 0;
  os::HeapArray<KeyedStretch> stretches;  // in file order
  std::vector<std::size_t> at;            // per range of keys, where its stretches go
  bool out_of_memory = false;
};

// The data file's records in chunks of this many.
constexpr std::size_t kChunkRecords = std::size_t{1} << 18;

void cut_into_stretches(const RunRecords& records, Chunk& chunk) {
  auto add = [&](const DataRecord& record, std::size_t begin, std::uint32_t image) {
    const auto first = static_cast<std::uint32_t>(begin);
    return chunk.stretches.push_back({key_words(record), {0, first, first + 1, chunk.part_number, image}});
  };
  auto extend_last = [&] { chunk.stretches[chunk.stretches.size() - 1].stretch.end++; };
  const std::span<const DataRecord> old = records.old;
  if (chunk.part == nullptr) {
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
      if (i > chunk.begin && std::memcmp(old[i].key.data(), old[i - 1].key.data(), old[i].key.size()) == 0) {
        extend_last();
      } else if (!add(old[i], i, 0)) {
        chunk.out_of_memory = true;
        return;
      }
    }
    return;
  }
  const ListPart& part = *chunk.part;
  const std::size_t first = old.size() + records.list->first_of(chunk.part_number);
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (i > 0 && part.image_index(i) == part.image_index(i - 1)) {
      extend_last();
    } else if (!add(part.image_of(i), first + i, part.image_index(i))) {
      chunk.out_of_memory = true;
      return;
    }
  }
}

std::vector<Chunk> chunks_of(const RunRecords& records) {
  std::vector<Chunk> chunks;
  for (std::size_t begin = 0; begin < records.old.size(); begin += kChunkRecords) {
    Chunk& chunk = chunks.emplace_back();
    chunk.begin = begin;
    chunk.end = std::min(records.old.size(), begin + kChunkRecords);
  }
  if (records.list != nullptr) {
    const std::span<const ListPart> parts = records.list->parts();
    for (std::size_t p = 0; p < parts.size(); ++p) {
      Chunk& chunk = chunks.emplace_back();
      chunk.part = &parts[p];
      chunk.part_number = static_cast<std::uint32_t>(p);
    }
  }
  return chunks;
}

// Keys that cut the key order into ranges of about as many stretches each,
// from a sample of every chunk's keys; `ranges` at most.
std::vector<KeyWords> range_bounds(std::span<const Chunk> chunks, std::size_t ranges) {
  constexpr std::size_t kSamples = 64;  // per chunk
  std::vector<KeyWords> sample;
  for (const Chunk& chunk : chunks) {
    const std::size_t count = chunk.stretches.size();
    const std::size_t step = std::max<std::size_t>(1, count / kSamples);
    for (std::size_t i = step / 2; i < count; i += step) sample.push_back(chunk.stretches[i].key);
  }
  std::sort(sample.begin(), sample.end());
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  std::vector<KeyWords> bounds;
  for (std::size_t r = 1; r < ranges && !sample.empty(); ++r) {
    const KeyWords& bound = sample[r * sample.size() / ranges];
    if (bounds.empty() || bounds.back() < bound) bounds.push_back(bound);
  }
  return bounds;
}

// The range of keys that `key` lies in: range r holds the keys from bound
// r - 1 up to bound r.
std::size_t range_of(const std::vector<KeyWords>& bounds, const KeyWords& key) {
  return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), key) - bounds.begin());
}

// The run's records as stretches in key order: each key's stretches
// together, file order among them, and each with its key's rank among the
// distinct keys. The stretches are cut chunk by chunk at once, spread over
// ranges of keys by a sample of them, and each range is sorted at once.
// False when memory cannot be had.
bool line_up_stretches(const RunRecords& records, ParallelJobs& helpers,
                       os::HeapArray<Stretch>& lined_up) {
  if (records.size() > kMaxRunRecords) return false;
  std::vector<Chunk> chunks = chunks_of(records);
  auto any_out_of_memory = [&] {
    return std::any_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.out_of_memory; });
  };
  if (!helpers.for_each(chunks.size(), [&](std::size_t c) { cut_into_stretches(records, chunks[c]); }) ||
      any_out_of_memory()) {
    return false;
  }

  const std::vector<KeyWords> bounds = range_bounds(chunks, helpers.window() == 1 ? 1 : 2 * helpers.window());
  const std::size_t ranges = bounds.size() + 1;
  // Where each chunk's stretches of each range go: ranges in key order, the
  // chunks in file order within each. Until it is ranked, a stretch's key
  // field holds its range.
  if (!helpers.for_each(chunks.size(), [&](std::size_t c) {
        Chunk& chunk = chunks[c];
        chunk.at.assign(ranges, 0);
        for (KeyedStretch& keyed : chunk.stretches) {
          keyed.stretch.key = static_cast<std::uint32_t>(range_of(bounds, keyed.key));
          ++chunk.at[keyed.stretch.key];
        }
      })) {
    return false;
  }
  std::vector<std::size_t> range_begin(ranges + 1, 0);
  std::size_t total = 0;
  for (std::size_t r = 0; r < ranges; ++r) {
    range_begin[r] = total;
    for (Chunk& chunk : chunks) total += std::exchange(chunk.at[r], total);
  }
  range_begin[ranges] = total;

  os::HeapArray<KeyedStretch> keyed;
  if (!keyed.extend(total)) return false;
  if (!helpers.for_each(chunks.size(), [&](std::size_t c) {
        Chunk& chunk = chunks[c];
        for (const KeyedStretch& stretch : chunk.stretches) keyed[chunk.at[stretch.stretch.key]++] = stretch;
        chunk.stretches = {};
      })) {
    return false;
  }

  // Each range sorted, its distinct keys counted; then every stretch given
  // its key's rank.
  std::vector<std::size_t> distinct(ranges + 1, 0);
  if (!helpers.for_each(ranges, [&](std::size_t r) {
        const std::span<KeyedStretch> range(keyed.data() + range_begin[r], range_begin[r + 1] - range_begin[r]);
        std::sort(range.begin(), range.end(), in_key_order);
        for (std::size_t i = 0; i < range.size(); ++i) {
          if (i == 0 || range[i].key != range[i - 1].key) ++distinct[r + 1];
        }
      })) {
    return false;
  }
  for (std::size_t r = 0; r < ranges; ++r) distinct[r + 1] += distinct[r];
  // Every entry is filled in below, on the helpers.
  lined_up.resize(0);
  if (!lined_up.extend(total)) return false;
  return helpers.for_each(ranges, [&](std::size_t r) {
    std::uint32_t rank = static_cast<std::uint32_t>(distinct[r]) - 1;
    for (std::size_t i = range_begin[r]; i < range_begin[r + 1]; ++i) {
      if (i == range_begin[r] || keyed[i].key != keyed[i - 1].key) ++rank;
      lined_up[i] = keyed[i].stretch;
      lined_up[i].key = rank;
    }
  });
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
bool visit_in_order(const RunRecords& records, ParallelJobs& helpers, Take take) {
  os::HeapArray<Stretch> lined_up;
  if (!line_up_stretches(records, helpers, lined_up)) return false;
  KeyGroup group;
  for (std::size_t s = 0; s < lined_up.size();) {
    if (!group.gather_sorted(records, lined_up, s)) return false;
    if (!take(group.entries())) break;
  }
  return true;
}

// Keys in blocks of about this many records, 1 MiB of the new file, are
// sorted and made into its records at once; fewer in a smaller run, so that
// the blocks under way hold no more than an eighth of the new file.
constexpr std::size_t kBlockRecords = (1 << 20) / kRecordSize;
constexpr std::size_t kSmallestBlockRecords = 1024;

std::size_t block_records(std::size_t records, std::size_t blocks_under_way) {
  return std::clamp(records / (8 * blocks_under_way), kSmallestBlockRecords, kBlockRecords);
}

// The end of the block of keys whose stretches start at `lined_up[first]`:
// whole keys, about `size` records.
std::size_t end_of_block(std::span<const Stretch> lined_up, std::size_t first, std::size_t size) {
  std::size_t s = first, count = 0;
  for (; s < lined_up.size() && count < size; ++s) count += lined_up[s].end - lined_up[s].begin;
  while (s < lined_up.size() && lined_up[s].key == lined_up[s - 1].key) ++s;
  return s;
}

// A block of keys, the stretches [first, last) of the lined-up order, and
// what sorting it made: the records of the new file, at most `kept_at_most`
// at a time, and what became of the others. A block whose
// records do not fit at once, as one key of millions of values makes, is
// made into records in turns, each written before the next is made, so that
// the new file is never held whole in memory.
struct KeyBlock {
  std::size_t first = 0, last = 0;
  // Twice a block's usual share, so that a block whose last key goes on a
  // little is still made in one turn.
  std::size_t kept_at_most = 0;
  std::size_t next = 0;       // the stretch where the next key starts
  std::size_t entry = 0;      // entries of the key in `group` made into records
  bool in_group = false;      // whether `group` holds a key not yet done
  KeyGroup group;
  os::HeapArray<DataRecord> kept;
  RewriteCounts counts;
  bool out_of_memory = false;

  bool done() const { return !in_group && next == last; }
};

// Makes the block's next records, from where it got to, until it is done or
// holds as many as it may at once.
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
      if (block.kept.size() == block.kept_at_most) return;
      const std::size_t i = block.entry;
      if (!is_newest(group, i)) {
        ++block.counts.duplicates;
        continue;
      }
      // Made where it is kept, and taken back if it carries the drop mark.
      if (!block.kept.push_back(records[group[i].index])) {
        block.out_of_memory = true;
        return;
      }
      if (has_drop_mark(block.kept[block.kept.size() - 1])) {
        block.kept.resize(block.kept.size() - 1);
        ++block.counts.dropped;
      } else {
        ++block.counts.written;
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

bool sort_records(const RunRecords& records, ParallelJobs& helpers, os::HeapArray<SortEntry>& order) {
  order.resize(0);
  bool room = true;
  const bool sorted = visit_in_order(records, helpers, [&](std::span<const SortEntry> group) {
    room = order.extend(group.size());
    if (room) std::copy(group.begin(), group.end(), order.end() - group.size());
    return room;
  });
  return sorted && room;
}

namespace {

// Sorts blocks of keys and makes them into records concurrently on the
// helper threads, while this thread hands those done on in key
// order, to `sink`. False, with `err` saying why, when the sink fails;
// `room` turns false when memory runs out.
bool write_in_key_blocks(const RunRecords& records, std::span<const Stretch> lined_up,
                         ParallelJobs& helpers, const RecordSink& sink,
                         RewriteCounts& counts, bool& room, std::string* err) {
  OrderedWindow<KeyBlock> blocks(helpers);
  const std::size_t size = block_records(records.size(), blocks.size());
  std::size_t next = 0;
  for (;;) {
    while (next < lined_up.size() && !blocks.full()) {
      KeyBlock& block = blocks.next_slot();
      block.first = next;
      next = block.last = end_of_block(lined_up, next, size);
      block.kept_at_most = 2 * size;
      blocks.make([&records, lined_up, &block] { sort_block(records, lined_up, block); });
    }
    if (blocks.empty()) return true;
    // The block a helper thread made is this thread's from here until the
    // next make() hands its slot out again.
    KeyBlock* const block = blocks.take();
    if (block == nullptr) {
      room = false;
      return true;
    }
    // A block made in turns has the rest of its records made here, each
    // turn written before the next is made.
    for (;;) {
      if (block->out_of_memory) {
        room = false;
        return true;
      }
      if (!sink(block->kept, err)) return false;
      if (block->done()) break;
      make_block_records(records, lined_up, *block);
    }
    counts.duplicates += block->counts.duplicates;
    counts.dropped += block->counts.dropped;
    counts.written += block->counts.written;
  }
}

}  // namespace

bool sort_and_rewrite(const RunRecords& records, ParallelJobs& helpers, const RecordSink& sink,
                      RewriteCounts& counts, std::string* err) {
  if (records.size() > kMaxRunRecords) {
    *err = std::string(kDataFileName) + ": " + too_many_records();
    return false;
  }
  auto no_memory = [&] {
    *err = "not enough memory to sort the records";
    return false;
  };
  counts = {};
  bool room = true;
  {
    os::HeapArray<Stretch> lined_up;
    if (!line_up_stretches(records, helpers, lined_up)) return no_memory();
    if (!write_in_key_blocks(records, lined_up, helpers, sink, counts, room, err)) {
      return false;
    }
  }
  if (!room) return no_memory();
  return true;
}
