#include "sort/sort_pass.h"

#include <algorithm>
#include <vector>

#include "sort/key_group.h"
#include "sort/line_up.h"

namespace {

// Calls `take(group)` for each key in key order, with the entries of the
// key's records sorted by number and by file order among equal numbers.
template <typename Take>
void visit_in_order(const RunRecords& records, ParallelJobs& helpers, Take take) {
  HeapArray<Stretch> lined_up;
  line_up_stretches(records, helpers, lined_up);
  KeyGroup group;
  for (std::size_t s = 0; s < lined_up.size();) {
    group.gather_sorted(records, lined_up, s);
    take(group.entries());
  }
}

// Keys in blocks of about this many records, 1 MiB of the new file, are
// sorted and made into its records concurrently; fewer in a smaller run, so
// that the blocks under way hold no more than an eighth of the new file.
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
  HeapArray<DataRecord> kept;
  RewriteCounts counts;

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
      block.group.gather_sorted(records, lined_up, block.next);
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
      block.kept.push_back(records[group[i].index]);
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
  make_block_records(records, lined_up, block);
}

}  // namespace

void sort_records(const RunRecords& records, ParallelJobs& helpers, HeapArray<SortEntry>& order) {
  // One entry per record: reserved at once, as growing the order group by
  // group would copy it again for each of the run's keys.
  order.resize(0);
  order.reserve(records.size());
  visit_in_order(records, helpers, [&](std::span<const SortEntry> group) {
    order.extend(group.size());
    std::copy(group.begin(), group.end(), order.end() - group.size());
  });
}

namespace {

// Sorts blocks of keys and makes them into records concurrently on the
// helper threads, while this thread hands those done on in key
// order, to `sink`. False, with `err` saying why, when the sink fails.
bool write_in_key_blocks(const RunRecords& records, std::span<const Stretch> lined_up,
                         ParallelJobs& helpers, const RecordSink& sink,
                         RewriteCounts& counts, std::string* err) {
  OrderedWindow<KeyBlock> blocks(helpers);
  const std::size_t size = block_records(records.size(), blocks.size());
  std::size_t next = 0;
  for (;;) {
    while (next < lined_up.size() && !blocks.full()) {
      // The slot is set up here, then make() hands it to a helper thread,
      // and this thread leaves it alone until take() gives it back.
      KeyBlock& block = blocks.next_slot();
      block.first = next;
      next = block.last = end_of_block(lined_up, next, size);
      block.kept_at_most = 2 * size;
      blocks.make([&records, lined_up, &block] { sort_block(records, lined_up, block); });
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
    *err = std::string(kDataFileName) + ": " + too_many_records();
    return false;
  }
  counts = {};
  HeapArray<Stretch> lined_up;
  line_up_stretches(records, helpers, lined_up);
  return write_in_key_blocks(records, lined_up, helpers, sink, counts, err);
}
