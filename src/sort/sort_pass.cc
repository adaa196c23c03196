#include "sort/sort_pass.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "sort/key_group.h"
#include "sort/line_up.h"

namespace {

// Keys in blocks of about this many records, 1 MiB of the new file, are
// sorted and made into its records concurrently; fewer in a smaller run, so
// that the blocks under way hold no more than an eighth of the new file.
constexpr std::size_t kBlockRecords = (1 << 20) / kRecordSize;
constexpr std::size_t kSmallestBlockRecords = 1024;

std::size_t block_records(std::size_t records, std::size_t blocks_under_way) {
  return std::clamp(records / (8 * blocks_under_way), kSmallestBlockRecords, kBlockRecords);
}

// Where a block of keys that starts at `lined_up[first]` ends: after whole
// keys, about `size` records. A key of more than `big` records is a block of
// its own, which is spread over blocks by its numbers (BigKey).
struct BlockEnd {
  std::size_t end;
  bool big;
};
BlockEnd end_of_block(const LinedUp& lined_up, std::size_t first, std::size_t size, std::size_t big) {
  std::size_t s = first, count = 0;
  while (s < lined_up.size() && count < size) {
    std::size_t end = s, records = 0;
    for (; end < lined_up.size() && lined_up.key(end) == lined_up.key(s); ++end) {
      const Stretch stretch = lined_up[end];
      records += stretch.end - stretch.begin;
    }
    if (records > big) {
      if (s == first) return {end, true};
      break;
    }
    count += records;
    s = end;
  }
  return {s, false};
}

// A key of more records than a block holds, as one header line over
// millions of values makes: its entries spread by ranges of their numbers,
// each range in file order, so that each range is a block sorted and made
// into records on its own, concurrently with the others. Records with the
// same number are in one range, so that duplicates are told within it.
class BigKey {
 public:
  std::size_t ranges() const { return range_begin_.empty() ? 0 : range_begin_.size() - 1; }
  std::span<SortEntry> range(std::size_t r) {
    return {entries_.data() + range_begin_[r], range_begin_[r + 1] - range_begin_[r]};
  }

  // Spreads the key of the stretches [first, last), `count` records, over
  // ranges of about `size` records each, on `helpers`.
  void spread(const RunRecords& records, const LinedUp& lined_up, std::size_t first, std::size_t last,
              std::size_t count, std::size_t size, ParallelJobs& helpers) {
    const KeyStretches key{lined_up, first, last};
    cut_into_chunks(key, count, 4 * helpers.window());
    choose_bounds(records, key, count, (count + size - 1) / size);
    const std::size_t ranges = bounds_.size() + 1;
    // How many records of each range each chunk holds, then where they go:
    // ranges in order of numbers, chunks in file order within each.
    at_.assign(chunks() * ranges, 0);
    helpers.for_each(chunks(), [&](std::size_t c) {
      std::size_t* const at = at_.data() + c * ranges;
      for_each_in_chunk(records, key, c, [&](const SortEntry& entry) { ++at[range_of(entry.value)]; });
    });
    range_begin_.assign(ranges + 1, 0);
    std::size_t total = 0;
    for (std::size_t r = 0; r < ranges; ++r) {
      range_begin_[r] = total;
      for (std::size_t c = 0; c < chunks(); ++c) total += std::exchange(at_[c * ranges + r], total);
    }
    range_begin_[ranges] = total;
    entries_.resize(0);
    entries_.extend(total);
    helpers.for_each(chunks(), [&](std::size_t c) {
      std::size_t* const at = at_.data() + c * ranges;
      for_each_in_chunk(records, key, c, [&](const SortEntry& entry) { entries_[at[range_of(entry.value)]++] = entry; });
    });
  }

 private:
  // The stretches of the key, from 0.
  struct KeyStretches {
    const LinedUp& lined_up;
    std::size_t first, last;
    std::size_t size() const { return last - first; }
    Stretch operator[](std::size_t s) const { return lined_up[first + s]; }
  };

  std::size_t chunks() const { return chunk_first_.size() - 1; }

  // The key's stretches in chunks of about as many records each.
  void cut_into_chunks(const KeyStretches& key, std::size_t count, std::size_t chunks) {
    chunk_first_.assign(1, 0);
    const std::size_t per_chunk = std::max<std::size_t>(1, count / chunks);
    std::size_t records = 0;
    for (std::size_t s = 0; s + 1 < key.size(); ++s) {
      const Stretch stretch = key[s];
      records += stretch.end - stretch.begin;
      if (records >= per_chunk * chunk_first_.size()) chunk_first_.push_back(s + 1);
    }
    chunk_first_.push_back(key.size());
  }

  template <typename Take>
  void for_each_in_chunk(const RunRecords& records, const KeyStretches& key, std::size_t c, Take take) const {
    for (std::size_t s = chunk_first_[c]; s < chunk_first_[c + 1]; ++s) {
      KeyGroup::for_each_entry(records, key[s], take);
    }
  }

  // Bounds between ranges of about as many records each, from the numbers
  // of records evenly spaced over the key; equal numbers make one bound.
  void choose_bounds(const RunRecords& records, const KeyStretches& key, std::size_t count, std::size_t ranges) {
    constexpr std::size_t kSamplesPerRange = 32;
    const std::size_t samples = std::min(count, ranges * kSamplesPerRange);
    std::vector<std::uint64_t> sample;
    sample.reserve(samples);
    std::size_t s = 0, before = 0;  // the stretch and the records before it
    Stretch stretch = key[0];
    for (std::size_t j = 0; j < samples; ++j) {
      const std::size_t at = j * count / samples;
      for (; at >= before + (stretch.end - stretch.begin); stretch = key[++s]) before += stretch.end - stretch.begin;
      sample.push_back(KeyGroup::entry_at(records, stretch, at - before).value);
    }
    std::sort(sample.begin(), sample.end());
    bounds_.clear();
    for (std::size_t r = 1; r < ranges; ++r) {
      const std::uint64_t bound = sample[r * samples / ranges];
      if (bounds_.empty() ? bound > sample.front() : bound > bounds_.back()) bounds_.push_back(bound);
    }
    // No number has all bits set: those of a NaN, which a value never is.
    table_.assign(std::bit_ceil(bounds_.size() + 1), ~std::uint64_t{0});
    std::copy(bounds_.begin(), bounds_.end(), table_.begin());
  }

  // The range of a number: range r holds those from bound r - 1 up to bound
  // r. The numbers come in no order, so the bounds are halved without a
  // branch, over a table of them that the greatest bits fill up to a power
  // of two.
  std::size_t range_of(std::uint64_t value) const {
    std::size_t r = 0;
    for (std::size_t step = table_.size() / 2; step > 0; step /= 2) {
      r += table_[r + step - 1] <= value ? step : 0;
    }
    return r;
  }

  std::vector<std::size_t> chunk_first_;  // per chunk, its first stretch; then the end
  std::vector<std::uint64_t> bounds_;
  std::vector<std::uint64_t> table_;      // the bounds, then the greatest bits
  std::vector<std::size_t> at_;           // per chunk and range
  std::vector<std::size_t> range_begin_;  // per range, then the end
  HeapArray<SortEntry> entries_;
};

// A block of keys, the stretches [first, last) of the lined-up order, or a
// range of a big key's entries, and what sorting it made: the records of the
// new file, at most `kept_at_most` at a time, and what became of the others.
// A block whose records do not fit at once, as many equal numbers of one key
// make, is made into records in turns, each written before the next is made,
// so that the new file is never held whole in memory.
struct KeyBlock {
  std::size_t first = 0, last = 0;
  std::span<SortEntry> range;  // a big key's range, when not empty
  // Twice a block's usual share, so that a block whose last key goes on a
  // little is still made in one turn.
  std::size_t kept_at_most = 0;
  std::size_t next = 0;       // the stretch where the next key starts
  std::span<const SortEntry> entries;  // the entries of the key being made
  std::size_t entry = 0;      // those of them made into records
  bool in_group = false;      // whether `entries` holds a key not yet done
  KeyGroup group;
  HeapArray<DataRecord> kept;
  RewriteCounts counts;

  bool done() const { return !in_group && next == last; }
};

constexpr std::size_t kMakeAhead = 16;

// Makes the block's next records, from where it got to, until it is done or
// holds as many as it may at once.
void make_block_records(const RunRecords& records, const LinedUp& lined_up, KeyBlock& block) {
  block.kept.resize(0);
  block.kept.reserve(block.kept_at_most);
  for (;;) {
    if (!block.in_group) {
      if (block.next == block.last) return;
      block.group.gather_sorted(records, lined_up, block.next);
      block.entries = block.group.entries();
      block.in_group = true;
      block.entry = 0;
    }
    const std::span<const SortEntry> group = block.entries;
    // A big key's range has its records all over the run: each is asked
    // for a few turns ahead.
    const bool ahead = !block.range.empty();
    for (; block.entry < group.size(); ++block.entry) {
      if (block.kept.size() == block.kept_at_most) return;
      const std::size_t i = block.entry;
      if (ahead && i + kMakeAhead < group.size()) records.prefetch(group[i + kMakeAhead].index);
      if (!is_newest(group, i)) {
        ++block.counts.duplicates;
        continue;
      }
      // Made where it is kept, and taken back if it carries the drop mark.
      block.kept.extend(1);
      records.make(group[i].index, block.kept[block.kept.size() - 1]);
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
void sort_block(const RunRecords& records, const LinedUp& lined_up, KeyBlock& block) {
  block.next = block.first;
  block.in_group = false;
  block.counts = {};
  if (!block.range.empty()) {
    block.group.sort(block.range);
    block.entries = block.range;
    block.in_group = true;
    block.entry = 0;
  }
  make_block_records(records, lined_up, block);
}

}  // namespace

void sort_records(const RunRecords& records, ParallelJobs& helpers, HeapArray<SortEntry>& order) {
  LinedUp lined_up;
  lined_up.line_up(records, helpers);
  order.resize(0);
  order.extend(records.size());
  // The lined-up order cut into pieces of whole keys, about as many
  // stretches each, whose records are counted, then sorted into their place
  // in the order concurrently. A key of more records than a block's share is
  // left out of its piece, and sorted by ranges of its numbers on all the
  // helpers after.
  const std::size_t size = lined_up.size();
  const std::size_t pieces = std::min(size, 4 * helpers.window());
  std::vector<std::size_t> first(pieces + 1, size);
  for (std::size_t p = 0; p < pieces; ++p) {
    std::size_t s = std::max(p * size / pieces, p == 0 ? 0 : first[p - 1]);
    while (s > 0 && s < size && lined_up.key(s) == lined_up.key(s - 1)) ++s;
    first[p] = s;
  }
  const std::size_t big = 2 * block_records(records.size(), helpers.window());
  struct BigKeyAt {
    std::size_t first, last, count;
  };
  std::vector<std::vector<BigKeyAt>> big_keys(pieces);
  std::vector<std::size_t> before(pieces + 1, 0);  // records of the pieces before each
  helpers.for_each(pieces, [&](std::size_t p) {
    for (std::size_t s = first[p]; s < first[p + 1];) {
      const std::size_t key_first = s;
      std::size_t count = 0;
      for (; s < first[p + 1] && lined_up.key(s) == lined_up.key(key_first); ++s) {
        const Stretch stretch = lined_up[s];
        count += stretch.end - stretch.begin;
      }
      if (count > big) big_keys[p].push_back({key_first, s, count});
      before[p + 1] += count;
    }
  });
  for (std::size_t p = 0; p < pieces; ++p) before[p + 1] += before[p];
  helpers.for_each(pieces, [&](std::size_t p) {
    KeyGroup group;
    SortEntry* out = order.data() + before[p];
    std::size_t next_big = 0;
    for (std::size_t s = first[p]; s < first[p + 1];) {
      if (next_big < big_keys[p].size() && big_keys[p][next_big].first == s) {
        out += big_keys[p][next_big].count;
        s = big_keys[p][next_big++].last;
        continue;
      }
      group.gather_sorted(records, lined_up, s);
      out = std::copy(group.entries().begin(), group.entries().end(), out);
    }
  });
  BigKey big_key;
  for (std::size_t p = 0; p < pieces; ++p) {
    std::size_t at = before[p];
    for (std::size_t s = first[p], k = 0; k < big_keys[p].size(); ++k) {
      const BigKeyAt& key = big_keys[p][k];
      // The records of the keys between, sorted above.
      for (; s < key.first; ++s) {
        const Stretch stretch = lined_up[s];
        at += stretch.end - stretch.begin;
      }
      big_key.spread(records, lined_up, key.first, key.last, key.count, std::max<std::size_t>(1, big / 4), helpers);
      std::vector<std::size_t> range_at(big_key.ranges() + 1, at);
      for (std::size_t r = 0; r < big_key.ranges(); ++r) range_at[r + 1] = range_at[r] + big_key.range(r).size();
      helpers.for_each(big_key.ranges(), [&](std::size_t r) {
        KeyGroup range_group;
        const std::span<SortEntry> range = big_key.range(r);
        range_group.sort(range);
        std::copy(range.begin(), range.end(), order.data() + range_at[r]);
      });
      at += key.count;
      s = key.last;
    }
  }
}

namespace {

// Sorts blocks of keys and makes them into records concurrently on the
// helper threads, while this thread hands those done on in key
// order, to `sink`. False, with `err` saying why, when the sink fails.
bool write_in_key_blocks(const RunRecords& records, const LinedUp& lined_up, ParallelJobs& helpers,
                         const RecordSink& sink, RewriteCounts& counts, std::string* err) {
  // A key of more records than a block makes in one turn is spread over
  // blocks by its numbers. It is made before the window: when the sink
  // fails, blocks still under way read the key's entries until the window,
  // as it ends, has waited for them.
  BigKey big_key;
  OrderedWindow<KeyBlock> blocks(helpers);
  const std::size_t size = block_records(records.size(), blocks.size());
  const std::size_t big = 2 * size;
  std::size_t next = 0, next_range = 0;
  for (;;) {
    while (!blocks.full()) {
      // The slot is set up here, then make() hands it to a helper thread,
      // and this thread leaves it alone until take() gives it back.
      if (next_range < big_key.ranges()) {
        KeyBlock& block = blocks.next_slot();
        block.first = block.last = 0;
        block.range = big_key.range(next_range++);
        block.kept_at_most = size;
        blocks.make([&records, &lined_up, &block] { sort_block(records, lined_up, block); });
        continue;
      }
      if (next == lined_up.size()) break;
      const BlockEnd end = end_of_block(lined_up, next, size, big);
      if (end.big) {
        // The blocks under way are written first: the last big key's
        // ranges may be among them.
        if (!blocks.empty()) break;
        std::size_t count = 0;
        for (std::size_t s = next; s < end.end; ++s) {
          const Stretch stretch = lined_up[s];
          count += stretch.end - stretch.begin;
        }
        // Ranges of half a block's records each: all the blocks under way
        // are the key's then, and the records each holds before they are
        // written are kept small beside the key's entries.
        big_key.spread(records, lined_up, next, end.end, count, std::max<std::size_t>(1, size / 2), helpers);
        next_range = 0;
        next = end.end;
        continue;
      }
      KeyBlock& block = blocks.next_slot();
      block.first = next;
      next = block.last = end.end;
      block.range = {};
      block.kept_at_most = 2 * size;
      blocks.make([&records, &lined_up, &block] { sort_block(records, lined_up, block); });
    }
    if (blocks.empty()) return true;
    // The block a helper thread made is this thread's from here until the
    // next make() hands its slot out again.
    KeyBlock& block = blocks.take();
    // A block made in turns has the rest of its records made here, on the
    // writing thread, each turn written before the next is made.
    for (;;) {
      if (!sink(block.kept, err)) return false;
      if (block.done()) break;
      make_block_records(records, lined_up, block);
    }
    counts.duplicates += block.counts.duplicates;
    counts.dropped += block.counts.dropped;
    counts.written += block.counts.written;
  }
}

}  // namespace

bool sort_and_rewrite(const RunRecords& records, ParallelJobs& helpers, const RecordSink& sink,
                      RewriteCounts& counts, std::string* err) {
  if (records.size() > kMaxRunRecords) {
    *err = data_file_path() + ": " + too_many_records();
    return false;
  }
  counts = {};
  LinedUp lined_up;
  lined_up.line_up(records, helpers);
  return write_in_key_blocks(records, lined_up, helpers, sink, counts, err);
}
