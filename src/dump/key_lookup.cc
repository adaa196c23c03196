#include "dump/key_lookup.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string_view>

namespace {

// Keys as the record order has them: byte by byte, each byte unsigned.
int compare_keys(std::string_view a, std::string_view b) {
  const int order = a.compare(b);
  return (order > 0) - (order < 0);
}

// Records `first` to `first + n - 1` of `file`, read at once.
bool read_at_once(const os::File& file, std::uint64_t first, std::size_t n, std::vector<DataRecord>& out,
                  std::string* err) {
  out.resize(n);
  std::span<char> bytes(reinterpret_cast<char*>(out.data()), n * kRecordSize);
  std::uint64_t offset = first * kRecordSize;
  while (!bytes.empty()) {
    std::size_t got = 0;
    if (const os::Error error = os::read_at(file, offset, bytes, got)) {
      *err = os::reason(error);
      return false;
    }
    if (got == 0) {
      *err = "shortened by another program while being read";
      return false;
    }
    bytes = bytes.subspan(got);
    offset += got;
  }
  return true;
}

// Reads records by their place in the file, and keeps the records the
// halving compares and their neighbours in a table by number, where each
// must stand in record order with those on either side of it.
class RecordReader {
 public:
  RecordReader(const os::File& file, std::uint64_t count, Disorder& disorder)
      : file_(file), count_(count), disorder_(disorder) {}

  std::uint64_t count() const { return count_; }

  // Records `first` to `first + n - 1`, read at once.
  bool read(std::uint64_t first, std::size_t n, std::vector<DataRecord>& out, std::string* err) {
    return read_at_once(file_, first, n, out, err);
  }

  // Record `i`, read once with the records on either side of it, in the
  // same page mostly, and kept with them.
  bool record(std::uint64_t i, DataRecord& out, std::string* err) {
    if (const auto known = seen_.find(i); known != seen_.end()) {
      out = known->second;
      return true;
    }
    const std::uint64_t first = i > 0 ? i - 1 : 0, last = std::min(i + 1, count_ - 1);
    std::vector<DataRecord> read_here;
    if (!read(first, static_cast<std::size_t>(last - first + 1), read_here, err)) return false;
    for (std::uint64_t k = first; k <= last; ++k) keep(k, read_here[k - first]);
    out = read_here[i - first];
    return true;
  }

  // Adds a record read to the table, checking it against its neighbours there.
  void keep(std::uint64_t i, const DataRecord& record) {
    const auto [at, added] = seen_.emplace(i, record);
    if (!added) return;
    if (at != seen_.begin()) check(*std::prev(at), *at);
    if (const auto next = std::next(at); next != seen_.end()) check(*at, *next);
  }

  // Notes that record `later` sorts before record `earlier`, unless two
  // records out of order were noted before.
  void out_of_order(std::uint64_t earlier, std::uint64_t later) {
    if (!disorder_) disorder_ = {earlier + 1, later + 1};
  }

  // Notes two records out of order, if these are and none were before.
  void check(const std::pair<const std::uint64_t, DataRecord>& earlier,
             const std::pair<const std::uint64_t, DataRecord>& later) {
    if (!disorder_ && compare_records(earlier.second, later.second) > 0) {
      disorder_ = {earlier.first + 1, later.first + 1};
    }
  }

 private:
  const os::File& file_;
  std::uint64_t count_;
  Disorder& disorder_;
  std::map<std::uint64_t, DataRecord> seen_;
};

// The number of the first record whose key is `key` or sorts after it.
bool first_not_before(RecordReader& reader, std::string_view key, std::uint64_t& first, std::string* err) {
  std::uint64_t low = 0, high = reader.count();
  DataRecord record;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (!reader.record(mid, record, err)) return false;
    if (compare_keys(field_text(record.key), key) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  first = low;
  return true;
}

// Records read at once after the first of a key: few at first, as most keys
// have few, then twice as many each time, up to a megabyte.
constexpr std::size_t kFirstBlock = 64;
constexpr std::size_t kLargestBlock = (std::size_t{1} << 20) / kRecordSize;

bool records_of_key(RecordReader& reader, std::string_view key, const TakeRecord& take, std::string* err) {
  std::uint64_t i = 0;
  if (!first_not_before(reader, key, i, err)) return false;
  DataRecord record;
  // The record before, which must sort before the key's first.
  if (i > 0 && !reader.record(i - 1, record, err)) return false;
  // The key's records and the one after them, each checked against the one
  // before it; the first, the last and the one after also stand in the
  // table with the records compared.
  std::vector<DataRecord> block;
  std::size_t size = kFirstBlock;
  const std::uint64_t first = i;
  DataRecord before{};
  double before_number = 0;  // the number of the key's record before
  while (i < reader.count()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, reader.count() - i));
    if (!reader.read(i, n, block, err)) return false;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      const DataRecord& r = block[k];
      if (i == first) reader.keep(i, r);
      if (field_text(r.key) != key) {
        if (i > first) {
          reader.check({i - 1, before}, {i, r});
          reader.keep(i - 1, before);
        }
        reader.keep(i, r);
        return true;
      }
      // Two records of the key stand in order as their numbers do; each
      // number is read once.
      const double number = record_number(r);
      if (i > first && before_number > number) reader.out_of_order(i - 1, i);
      before_number = number;
      take(i + 1, r);
      before = r;
    }
    size = std::min(size * 2, kLargestBlock);
  }
  if (i > first) reader.keep(i - 1, before);
  return true;
}

std::vector<std::string> sorted_keys(std::span<const std::string> keys) {
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return compare_keys(a, b) < 0; });
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

}  // namespace

bool find_key_records(const os::File& file, std::uint64_t count, std::span<const std::string> keys,
                      NumberedRecords& found, Disorder& disorder, std::string* err) {
  found = {};
  return find_key_records(
      file, count, keys,
      [&found](std::uint64_t number, const DataRecord& record) {
        found.records.push_back(record);
        found.numbers.push_back(number);
      },
      disorder, err);
}

bool find_key_records(const os::File& file, std::uint64_t count, std::span<const std::string> keys,
                      const TakeRecord& take, Disorder& disorder, std::string* err) {
  disorder = {};
  RecordReader reader(file, count, disorder);
  // In key order, the records of each key come after those of the one before.
  for (const std::string& key : sorted_keys(keys)) {
    if (!records_of_key(reader, key, take, err)) return false;
  }
  return true;
}

bool read_records(const os::File& file, std::uint64_t first, std::uint64_t count,
                  const std::function<void(std::span<const DataRecord> block)>& take, std::string* err) {
  std::vector<DataRecord> block;
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kLargestBlock));
    if (!read_at_once(file, first, n, block, err)) return false;
    take(block);
    first += n;
    count -= n;
  }
  return true;
}

NumberedRecords filter_by_key(std::span<const DataRecord> records, std::span<const std::string> keys) {
  const std::vector<std::string> wanted = sorted_keys(keys);
  NumberedRecords found;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view key = field_text(records[i].key);
    if (std::binary_search(wanted.begin(), wanted.end(), key,
                           [](std::string_view a, std::string_view b) { return compare_keys(a, b) < 0; })) {
      found.records.push_back(records[i]);
      found.numbers.push_back(i + 1);
    }
  }
  return found;
}
