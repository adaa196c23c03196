#include "sort/line_up.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "sort/sort_keys.h"

namespace {

// Records of the run cut into stretches on their own, concurrently with the
// others on the helper threads: a run of the data file's records, or a part
// of the lists'. A key's records that go on past the end of one are a
// stretch of the next as well; the two lie next to each other in key order,
// as one would.
struct Chunk {
  std::size_t begin = 0, end = 0;  // its records' numbers in the run
  const ListPart* part = nullptr;  // the list's part it is, or none for the data file's
  std::size_t stretches = 0;
  // Whether a key of it has thirteen characters, which a data file written
  // elsewhere may hold: the thirteenth is no part of a stretch's entry.
  bool long_keys = false;
  std::vector<KeyWords> sample;
  HeapArray<std::uint16_t> range;  // per stretch, its range of keys
  std::vector<std::size_t> at;     // per range of keys, where its stretches go
};

// The data file's records in chunks of this many.
constexpr std::size_t kChunkRecords = std::size_t{1} << 18;

// Whether two records have the same key as the order compares keys: by the
// text up to the zero byte. A file written elsewhere may hold other bytes
// after it, which are no part of the key; the common case, all 13 bytes the
// same, is told first.
bool same_key(const DataRecord& a, const DataRecord& b) {
  return same_key_bytes(a.key.data(), b.key.data()) || field_text(a.key) == field_text(b.key);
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
      chunk.begin = records.old.size() + records.list->first_of(p);
      chunk.end = chunk.begin + parts[p].size();
    }
  }
  return chunks;
}

// The key of record `i` of the run, which lies in `chunk`.
KeyWords key_at(const RunRecords& records, const Chunk& chunk, std::size_t i) {
  return chunk.part == nullptr ? key_words(records.old[i]) : padded_key_words(chunk.part->key_bytes(i - chunk.begin));
}

// The thirteenth byte of a key as its words hold it.
unsigned last_key_byte(const KeyWords& key) { return static_cast<unsigned>(key.low >> 24) & 0xff; }

// Sets the bit of every record of the chunk that starts a stretch. Chunks
// that meet share a word of bits, which both set at once.
void mark_starts(const RunRecords& records, Chunk& chunk, HeapArray<std::uint64_t>& starts) {
  std::size_t word_at = chunk.begin / 64;
  std::uint64_t word = 0;
  auto mark = [&](std::size_t i) {
    if (i / 64 != word_at) {
      if (word != 0) std::atomic_ref<std::uint64_t>(starts[word_at]).fetch_or(word, std::memory_order_relaxed);
      word_at = i / 64;
      word = 0;
    }
    word |= std::uint64_t{1} << (i % 64);
    ++chunk.stretches;
  };
  if (chunk.part == nullptr) {
    const std::span<const DataRecord> old = records.old;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
      if (i == chunk.begin || !same_key(old[i], old[i - 1])) mark(i);
    }
  } else {
    // Header lines that repeat the key, whatever else they change, go on
    // with the same stretch.
    const ListPart& part = *chunk.part;
    for (std::size_t k = 0; k < part.size(); ++k) {
      if (k == 0 || (part.image_index(k) != part.image_index(k - 1) && !part.same_key(k, k - 1))) {
        mark(chunk.begin + k);
      }
    }
  }
  if (word != 0) std::atomic_ref<std::uint64_t>(starts[word_at]).fetch_or(word, std::memory_order_relaxed);
}

// Calls `take(i)` for the first record `i` of each of the chunk's
// stretches, in file order.
template <typename Take>
void for_each_start(const Chunk& chunk, const HeapArray<std::uint64_t>& starts, Take take) {
  for (std::size_t word = chunk.begin / 64; word * 64 < chunk.end; ++word) {
    std::uint64_t bits = starts[word];
    if (word == chunk.begin / 64) bits &= ~std::uint64_t{0} << (chunk.begin % 64);
    while (bits != 0) {
      const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (i >= chunk.end) return;
      take(i);
      bits &= bits - 1;
    }
  }
}

// The keys of the run's stretches `step` apart, those of the chunk's, whose
// first stretch is the run's `first`.
void take_sample(const RunRecords& records, const HeapArray<std::uint64_t>& starts, std::size_t first,
                 std::size_t step, Chunk& chunk) {
  // Stretches to pass before the next key taken.
  std::size_t skip = (step / 2 + step - first % step) % step;
  for_each_start(chunk, starts, [&](std::size_t i) {
    if (skip-- == 0) {
      chunk.sample.push_back(key_at(records, chunk, i));
      skip = step - 1;
    }
  });
}

// Keys that cut the key order into ranges of about as many stretches each,
// from the chunks' samples, and the range of any key.
class KeyRanges {
 public:
  // At most `ranges` ranges.
  KeyRanges(std::span<const Chunk> chunks, std::size_t ranges) {
    std::vector<KeyWords> sample;
    for (const Chunk& chunk : chunks) sample.insert(sample.end(), chunk.sample.begin(), chunk.sample.end());
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    for (std::size_t r = 1; r < ranges && !sample.empty(); ++r) {
      const KeyWords& bound = sample[r * sample.size() / ranges];
      if (bounds_.empty() || bounds_.back() < bound) bounds_.push_back(bound);
    }
    // No key has all bits set: its bytes would be 0xFF after the thirteenth.
    const KeyWords greatest{~std::uint64_t{0}, ~std::uint64_t{0}};
    table_.assign(std::bit_ceil(bounds_.size() + 1), greatest);
    std::copy(bounds_.begin(), bounds_.end(), table_.begin());
    for (std::size_t first = 0; first < kFirstBytes; ++first) {
      first_range_[first] = static_cast<std::uint16_t>(halved_range_of({std::uint64_t{first} << 48, 0}));
    }
    first_range_[kFirstBytes] = static_cast<std::uint16_t>(bounds_.size());
  }

  std::size_t size() const { return bounds_.size() + 1; }

  // The range that `key` lies in: range r holds the keys from bound r - 1 up
  // to bound r. A key's first two bytes mostly tell, through a table of the
  // first range each two bytes can begin: the key is compared with the few
  // bounds that begin with its two bytes, or, where they are more than a
  // few, the bounds are halved.
  std::size_t range_of(const KeyWords& key) const {
    const std::size_t first = key.high >> 48;
    std::size_t r = first_range_[first];
    const std::size_t last = first_range_[first + 1];
    if (last - r > 4) return halved_range_of(key);
    while (r < last && !(key < bounds_[r])) ++r;
    return r;
  }

 private:
  // The range of `key` found by halving the bounds without a branch, as the
  // keys come in no order, over a table of them that the greatest key fills
  // up to a power of two.
  std::size_t halved_range_of(const KeyWords& key) const {
    std::size_t r = 0;
    for (std::size_t step = table_.size() / 2; step > 0; step /= 2) {
      const KeyWords& bound = table_[r + step - 1];
      const auto below = static_cast<std::size_t>(bound.high < key.high);
      const auto level = static_cast<std::size_t>(bound.high == key.high);
      const auto low_below = static_cast<std::size_t>(bound.low <= key.low);
      r += step * (below | (level & low_below));
    }
    return r;
  }

  static constexpr std::size_t kFirstBytes = 1 << 16;
  std::vector<KeyWords> bounds_;
  std::vector<KeyWords> table_;
  std::vector<std::uint16_t> first_range_ = std::vector<std::uint16_t>(kFirstBytes + 1);
};

// Stretches sorted in ranges of about this many, which a CPU's own cache
// holds while they are sorted; at least two a helper, so that the helpers
// share the ranges evenly.
constexpr std::size_t kRangeStretches = 65536;
// The most ranges, as each stretch's range is noted in 16 bits.
constexpr std::size_t kMostRanges = 4096;

}  // namespace

namespace {

// The entries of a range in this many at most are sorted by the bytes of
// their keys, with as many beside them while they are; those of a larger
// range, as one key's stretches all over a file make, are compared.
constexpr std::size_t kMostByteSorted = std::size_t{1} << 18;

// Runs `job(c)` for each of `count` chunks on the helpers, a few chunks a
// job: a list's parts are many, and handing each out on its own would cost
// more than the work.
template <typename Job>
void for_each_chunk(ParallelJobs& helpers, std::size_t count, Job job) {
  const std::size_t jobs = std::min(count, 4 * helpers.window());
  helpers.for_each(jobs, [&](std::size_t j) {
    for (std::size_t c = j * count / jobs; c < (j + 1) * count / jobs; ++c) job(c);
  });
}

}  // namespace

// Sorts `count` entries, which come in file order and whose keys' first
// `byte` bytes are the same, by the rest of their keys' first twelve bytes,
// file order among equal keys, spreading them over 256 runs by one byte at
// a time, in file order within each run, through `spare`; a few are put in
// order by insertion.
void LinedUp::sort_by_key(Entry* entries, Entry* spare, std::size_t count, unsigned byte) {
  auto byte_of = [&byte](const Entry& entry) {
    return static_cast<unsigned>((byte < 8 ? entry.key << (8 * byte) : entry.rest << (8 * (byte - 8))) >> 56);
  };
  if (count <= 32) {
    auto after = [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key > b.key : a.rest > b.rest; };
    for (std::size_t i = 1; i < count; ++i) {
      const Entry entry = entries[i];
      std::size_t j = i;
      for (; j > 0 && after(entries[j - 1], entry); --j) entries[j] = entries[j - 1];
      entries[j] = entry;
    }
    return;
  }
  for (; byte < 12; ++byte) {
    std::size_t runs[256] = {};
    for (std::size_t i = 0; i < count; ++i) ++runs[byte_of(entries[i])];
    if (runs[byte_of(entries[0])] == count) continue;  // one byte for all
    // Each run's first place, and where its next entry goes.
    std::size_t at[256];
    std::size_t total = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      at[b] = total;
      total += std::exchange(runs[b], total);
    }
    for (std::size_t i = 0; i < count; ++i) spare[at[byte_of(entries[i])]++] = entries[i];
    std::copy(spare, spare + count, entries);
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t end = b == 255 ? count : runs[b + 1];
      if (end - runs[b] > 1) sort_by_key(entries + runs[b], spare + runs[b], end - runs[b], byte + 1);
    }
    return;
  }
}

void LinedUp::line_up(const RunRecords& records, ParallelJobs& helpers) {
  std::vector<Chunk> chunks = chunks_of(records);
  starts_.resize(0);
  starts_.resize(records.size() / 64 + 1);
  starts_[records.size() / 64] |= std::uint64_t{1} << (records.size() % 64);
  for_each_chunk(helpers, chunks.size(), [&](std::size_t c) { mark_starts(records, chunks[c], starts_); });
  std::vector<std::size_t> first_stretch(chunks.size() + 1, 0);
  for (std::size_t c = 0; c < chunks.size(); ++c) first_stretch[c + 1] = first_stretch[c] + chunks[c].stretches;
  const std::size_t count = first_stretch.back();
  const std::size_t least = helpers.window() == 1 ? 1 : 2 * helpers.window();
  const std::size_t wanted = std::min(kMostRanges, std::max(least, count / kRangeStretches));
  // The bounds are drawn from a few keys a range, evenly spaced.
  constexpr std::size_t kSamplesPerRange = 32;
  const std::size_t step = std::max<std::size_t>(1, count / (kSamplesPerRange * wanted));
  for_each_chunk(helpers, chunks.size(),
                 [&](std::size_t c) { take_sample(records, starts_, first_stretch[c], step, chunks[c]); });
  const KeyRanges bounds(chunks, wanted);
  const std::size_t ranges = bounds.size();
  // Where each chunk's stretches of each range go: ranges in key order, the
  // chunks in file order within each.
  for_each_chunk(helpers, chunks.size(), [&](std::size_t c) {
    Chunk& chunk = chunks[c];
    std::vector<std::size_t> at(ranges, 0);
    chunk.range.resize(chunk.stretches);
    std::uint16_t* range = chunk.range.data();
    bool long_keys = false;
    for_each_start(chunk, starts_, [&](std::size_t i) {
      const KeyWords key = key_at(records, chunk, i);
      long_keys = long_keys || last_key_byte(key) != 0;
      const std::size_t r = bounds.range_of(key);
      *range++ = static_cast<std::uint16_t>(r);
      ++at[r];
    });
    chunk.at = std::move(at);
    chunk.long_keys = long_keys;
  });
  std::vector<std::size_t> range_begin(ranges + 1, 0);
  std::size_t total = 0;
  bool long_keys = false;
  for (std::size_t r = 0; r < ranges; ++r) {
    range_begin[r] = total;
    for (Chunk& chunk : chunks) total += std::exchange(chunk.at[r], total);
  }
  range_begin[ranges] = total;
  for (const Chunk& chunk : chunks) long_keys = long_keys || chunk.long_keys;

  // Every entry is filled in below, on the helpers.
  stretches_.resize(0);
  stretches_.extend(total);
  for_each_chunk(helpers, chunks.size(), [&](std::size_t c) {
    Chunk& chunk = chunks[c];
    const std::uint16_t* range = chunk.range.data();
    std::size_t* const at = chunk.at.data();
    Entry* const stretches = stretches_.data();
    for_each_start(chunk, starts_, [&](std::size_t i) {
      const KeyWords key = key_at(records, chunk, i);
      stretches[at[*range++]++] = {key.high, (key.low >> 32 << 32) | i};
    });
    chunk.range = {};
  });

  // A key of thirteen characters, whose last one the entries leave out, is
  // told from another by the record's key.
  auto last_byte = [&records](const Entry& entry) {
    const std::uint32_t i = entry.begin();
    return last_key_byte(records.is_old(i) ? key_words(records.old[i])
                                           : key_words(records.list->key_of(i - records.old.size())));
  };
  auto same_key_as = [&](const Entry& a, const Entry& b) {
    return a.key == b.key && a.rest >> 32 == b.rest >> 32 && (!long_keys || last_byte(a) == last_byte(b));
  };
  // Key order, file order within a key.
  auto in_key_order = [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.rest < b.rest;
  };
  auto in_long_key_order = [&](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.rest >> 32 != b.rest >> 32) return a.rest < b.rest;
    const unsigned x = last_byte(a), y = last_byte(b);
    return x != y ? x < y : a.rest < b.rest;
  };
  // Each range sorted, its distinct keys counted; then every stretch given
  // its key's rank in place of the key.
  std::vector<std::size_t> distinct(ranges + 1, 0);
  helpers.for_each(ranges, [&](std::size_t r) {
    Entry* const first = stretches_.data() + range_begin[r];
    Entry* const last = stretches_.data() + range_begin[r + 1];
    const auto size = static_cast<std::size_t>(last - first);
    if (long_keys) {
      std::sort(first, last, in_long_key_order);
    } else if (size > kMostByteSorted) {
      std::sort(first, last, in_key_order);
    } else {
      HeapArray<Entry> spare;
      spare.extend(size);
      sort_by_key(first, spare.data(), size, 0);
    }
    for (const Entry* e = first; e != last; ++e) {
      if (e == first || !same_key_as(*e, e[-1])) ++distinct[r + 1];
    }
  });
  for (std::size_t r = 0; r < ranges; ++r) distinct[r + 1] += distinct[r];
  helpers.for_each(ranges, [&](std::size_t r) {
    std::uint64_t rank = distinct[r];
    Entry before{};
    for (std::size_t i = range_begin[r]; i < range_begin[r + 1]; ++i) {
      const Entry entry = stretches_[i];
      if (i > range_begin[r] && !same_key_as(entry, before)) ++rank;
      before = entry;
      stretches_[i] = {rank, std::uint64_t{end_of(entry.begin())} << 32 | entry.begin()};
    }
  });
  starts_ = {};
}
