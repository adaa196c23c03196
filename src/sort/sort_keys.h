// The record order in the form the sort pass sorts by: a key as two words,
// a value as bits that compare as the numbers do, and a key's entries put in
// order of their numbers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/compiler.h"
#include "base/heap_array.h"
#include "record/data_record.h"

// A record's place in the order: its key's rank among the distinct keys and
// its value as bits that order like the number, then its place in the file.
struct SortEntry {
  std::uint64_t value;
  std::uint32_t key;
  std::uint32_t index;
};

// A key as two big-endian words, so that comparing the words compares the
// bytes; the bytes after the key's text are zero.
struct KeyWords {
  std::uint64_t high, low;
  friend bool operator==(const KeyWords&, const KeyWords&) = default;
  friend auto operator<=>(const KeyWords&, const KeyWords&) = default;
};

// Two words of a key's bytes, as read from memory, as big-endian numbers.
inline KeyWords big_endian_words(std::uint64_t high, std::uint64_t low) {
  if constexpr (std::endian::native == std::endian::little) {
    high = swap_bytes(high);
    low = swap_bytes(low);
  }
  return {high, low};
}

inline KeyWords key_words(const std::array<char, 13>& field) {
  unsigned char bytes[16] = {};
  const std::string_view key = field_text(field);
  std::memcpy(bytes, key.data(), key.size());
  std::uint64_t high, low;
  std::memcpy(&high, bytes, 8);
  std::memcpy(&low, bytes + 8, 8);
  return big_endian_words(high, low);
}
inline KeyWords key_words(const DataRecord& record) { return key_words(record.key); }

// The same for the 13 bytes at `key`, whose bytes after its text are all
// zero, as a list's are, read without looking for the text's end: the first
// eight bytes, and the eight from the sixth on moved up past the three that
// are not the key's.
inline KeyWords padded_key_words(const char* key) {
  std::uint64_t high, tail;
  std::memcpy(&high, key, 8);
  std::memcpy(&tail, key + 5, 8);
  const KeyWords words = big_endian_words(high, tail);
  return {words.high, words.low << 24};
}

// Bits of a number that compare as unsigned integers the way the numbers
// compare; 0 and -0 give the same bits. Value fields never hold NaN.
inline std::uint64_t order_bits(double number) {
  if (number == 0) number = 0;
  const auto bits = std::bit_cast<std::uint64_t>(number);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The number whose order bits these are.
inline double number_of(std::uint64_t bits) {
  return std::bit_cast<double>((bits >> 63) != 0 ? bits & ~(std::uint64_t{1} << 63) : ~bits);
}

inline bool by_number(const SortEntry& a, const SortEntry& b) {
  return a.value != b.value ? a.value < b.value : a.index < b.index;
}

// Sorts a key's entries, which come in file order, by number and by file
// order among equal numbers. A comparison sort of a key's hundred or so
// numbers mostly waits on mispredicted branches, so the entries are first
// spread over as many buckets as there are entries, by where each number
// lies between the smallest and the largest; the few in each bucket are then
// put in order by insertion. Spreading and insertion both keep file order.
void sort_key_group(std::span<SortEntry> group, HeapArray<SortEntry>& spread,
                    HeapArray<std::uint32_t>& start);
