#include "sort_pass.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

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

}  // namespace

bool sort_records(std::span<const DataRecord> records, os::HeapArray<SortEntry>& order) {
  const std::size_t count = records.size();
  if (count >= std::numeric_limits<std::uint32_t>::max()) return false;

  // Number the keys, reusing the last number while the key stays the same,
  // as it does along a header's values and through an already sorted file.
  KeyNumbers numbers;
  os::HeapArray<std::uint32_t> key_of;
  if (!numbers.init() || !key_of.resize(count)) return false;
  KeyWords last_key{};
  std::uint32_t last_number = KeyNumbers::kEmpty;
  for (std::size_t i = 0; i < count; ++i) {
    const KeyWords key = key_words(records[i]);
    if (last_number == KeyNumbers::kEmpty || !(key == last_key)) {
      last_number = numbers.number(key);
      if (last_number == KeyNumbers::kEmpty) return false;
      last_key = key;
    }
    key_of[i] = last_number;
  }

  // Rank the distinct keys, then place each record in its key's stretch of
  // the order, in file order.
  const auto& keys = numbers.keys();
  os::HeapArray<std::uint32_t> by_key, rank, start;
  if (!by_key.resize(keys.size()) || !rank.resize(keys.size()) || !start.resize(keys.size() + 1)) {
    return false;
  }
  for (std::uint32_t number = 0; number < keys.size(); ++number) by_key[number] = number;
  std::sort(by_key.begin(), by_key.end(),
            [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  for (std::uint32_t r = 0; r < keys.size(); ++r) rank[by_key[r]] = r;

  for (std::size_t i = 0; i < count; ++i) ++start[rank[key_of[i]] + 1];
  for (std::size_t r = 1; r <= keys.size(); ++r) start[r] += start[r - 1];
  if (!order.resize(count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t r = rank[key_of[i]];
    order[start[r]++] = {order_bits(record_number(records[i])), r, static_cast<std::uint32_t>(i)};
  }

  // Within each key, by number, and by place in the file among equals.
  auto by_value = [](const SortEntry& a, const SortEntry& b) {
    return a.value != b.value ? a.value < b.value : a.index < b.index;
  };
  for (std::size_t begin = 0; begin < count;) {
    std::size_t end = begin + 1;
    while (end < count && order[end].key == order[begin].key) ++end;
    if (!std::is_sorted(order.begin() + begin, order.begin() + end, by_value)) {
      std::sort(order.begin() + begin, order.begin() + end, by_value);
    }
    begin = end;
  }
  return true;
}

bool sort_and_rewrite(std::span<const DataRecord> records, const LockedDataFile& data,
                      Console& console, std::string& error) {
  os::HeapArray<SortEntry> order;
  if (!sort_records(records, order)) {
    error = "not enough memory to sort the records";
    return false;
  }

  ProgressLine duplicates(console, "Duplicates");
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!is_newest(order, i)) duplicates.step();
  }
  duplicates.finish();
  console.print("\n");

  auto fail = [&](const char* doing, int code) {
    error = std::string(kDataFileName) + ": " + doing + ": " + os::reason(code);
    return false;
  };
  ReplacementFile replacement;
  if (const int code = replacement.create()) return fail("cannot create the new file", code);
  ProgressLine rewritten(console, "Records Rewritten");
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!is_kept(records, order, i)) continue;
    if (const int code = replacement.write({&records[order[i].index], 1})) {
      return fail("cannot write the new file", code);
    }
    rewritten.step();
  }
  rewritten.finish();
  if (const int code = replacement.commit(data.status)) {
    return fail("cannot put the new file in place", code);
  }
  return true;
}
