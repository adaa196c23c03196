#include "sort/line_up.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "sort/sort_keys.h"

namespace {

// A stretch with its key, while the stretches are put in key order.
struct KeyedStretch {
  KeyWords key;
  Stretch stretch;
};

// Key order, file order within a key.
bool in_key_order(const KeyedStretch& a, const KeyedStretch& b) {
  return a.key != b.key ? a.key < b.key : a.stretch.begin < b.stretch.begin;
}

// Records of the run cut into stretches on their own, concurrently with the
// others on the helper threads: a run of the data file's records, or a part
// of the lists'. A key's records that go on past the end of one are a
// stretch of the next as well; the two lie next to each other in key order,
// as one would.
struct Chunk {
  std::size_t begin = 0, end = 0;  // the data file's records, if no part
  const ListPart* part = nullptr;
  std::uint32_t part_number = 0;
  HeapArray<KeyedStretch> stretches;  // in file order
  std::vector<std::size_t> at;            // per range of keys, where its stretches go
};

// The data file's records in chunks of this many.
constexpr std::size_t kChunkRecords = std::size_t{1} << 18;

// Whether two records have the same key as the order compares keys: by the
// text up to the zero byte. A file written elsewhere may hold other bytes
// after it, which are no part of the key; the common case, all 13 bytes the
// same, is told first.
bool same_key(const DataRecord& a, const DataRecord& b) {
  return std::memcmp(a.key.data(), b.key.data(), a.key.size()) == 0 || field_text(a.key) == field_text(b.key);
}

void cut_into_stretches(const RunRecords& records, Chunk& chunk) {
  auto add = [&](const DataRecord& record, std::size_t begin, std::uint32_t image) {
    const auto first = static_cast<std::uint32_t>(begin);
    chunk.stretches.push_back({key_words(record), {0, first, first + 1, chunk.part_number, image}});
  };
  auto extend_last = [&] { chunk.stretches[chunk.stretches.size() - 1].stretch.end++; };
  const std::span<const DataRecord> old = records.old;
  if (chunk.part == nullptr) {
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
      if (i > chunk.begin && same_key(old[i], old[i - 1])) {
        extend_last();
      } else {
        add(old[i], i, 0);
      }
    }
    return;
  }
  const ListPart& part = *chunk.part;
  const std::size_t first = old.size() + records.list->first_of(chunk.part_number);
  for (std::size_t i = 0; i < part.size(); ++i) {
    // Header lines that repeat the key, whatever else they change, go on
    // with the same stretch.
    if (i > 0 && (part.image_index(i) == part.image_index(i - 1) ||
                  same_key(part.image_of(i), part.image_of(i - 1)))) {
      extend_last();
    } else {
      add(part.image_of(i), first + i, part.image_index(i));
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

}  // namespace

// The run's records as stretches in key order: each key's stretches
// together, file order among them, and each with its key's rank among the
// distinct keys. The stretches are cut chunk by chunk concurrently on the
// helper threads, spread over ranges of keys by a sample of them, and the
// ranges sorted concurrently.
void line_up_stretches(const RunRecords& records, ParallelJobs& helpers,
                       HeapArray<Stretch>& lined_up) {
  std::vector<Chunk> chunks = chunks_of(records);
  helpers.for_each(chunks.size(), [&](std::size_t c) { cut_into_stretches(records, chunks[c]); });

  const std::vector<KeyWords> bounds = range_bounds(chunks, helpers.window() == 1 ? 1 : 2 * helpers.window());
  const std::size_t ranges = bounds.size() + 1;
  // Where each chunk's stretches of each range go: ranges in key order, the
  // chunks in file order within each. Until it is ranked, a stretch's key
  // field holds its range.
  helpers.for_each(chunks.size(), [&](std::size_t c) {
    Chunk& chunk = chunks[c];
    chunk.at.assign(ranges, 0);
    for (KeyedStretch& keyed : chunk.stretches) {
      keyed.stretch.key = static_cast<std::uint32_t>(range_of(bounds, keyed.key));
      ++chunk.at[keyed.stretch.key];
    }
  });
  std::vector<std::size_t> range_begin(ranges + 1, 0);
  std::size_t total = 0;
  for (std::size_t r = 0; r < ranges; ++r) {
    range_begin[r] = total;
    for (Chunk& chunk : chunks) total += std::exchange(chunk.at[r], total);
  }
  range_begin[ranges] = total;

  HeapArray<KeyedStretch> keyed;
  keyed.extend(total);
  helpers.for_each(chunks.size(), [&](std::size_t c) {
    Chunk& chunk = chunks[c];
    for (const KeyedStretch& stretch : chunk.stretches) keyed[chunk.at[stretch.stretch.key]++] = stretch;
    chunk.stretches = {};
  });

  // Each range sorted, its distinct keys counted; then every stretch given
  // its key's rank.
  std::vector<std::size_t> distinct(ranges + 1, 0);
  helpers.for_each(ranges, [&](std::size_t r) {
    const std::span<KeyedStretch> range(keyed.data() + range_begin[r], range_begin[r + 1] - range_begin[r]);
    std::sort(range.begin(), range.end(), in_key_order);
    for (std::size_t i = 0; i < range.size(); ++i) {
      if (i == 0 || range[i].key != range[i - 1].key) ++distinct[r + 1];
    }
  });
  for (std::size_t r = 0; r < ranges; ++r) distinct[r + 1] += distinct[r];
  // Every entry is filled in below, on the helpers.
  lined_up.resize(0);
  lined_up.extend(total);
  helpers.for_each(ranges, [&](std::size_t r) {
    std::uint32_t rank = static_cast<std::uint32_t>(distinct[r]) - 1;
    for (std::size_t i = range_begin[r]; i < range_begin[r + 1]; ++i) {
      if (i == range_begin[r] || keyed[i].key != keyed[i - 1].key) ++rank;
      lined_up[i] = keyed[i].stretch;
      lined_up[i].key = rank;
    }
  });
}
