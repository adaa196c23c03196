// The 54-byte record of DROMEL.DAT, its order, and the drop mark.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::size_t kRecordSize = 54;
inline constexpr const char* kDataFileName = "DROMEL.DAT";

// The data file of this process's run, as it was named: DROMEL.DAT in the
// current folder, or the file the command line names instead (-f FILE).
// Every message names it so, and the run's lock, its new file and what
// killed runs left beside it are in that file's folder. The one place the
// run takes the data file's path from.
const std::string& data_file_path();
// REQUIRES: before the run begins, on its one thread.
void use_data_file(std::string path);

// Four fixed-width text fields, each normally ending in a zero byte. Records
// come from files written elsewhere too, so no reader relies on that byte:
// a field without one ends at its last byte.
struct DataRecord {
  std::array<char, 13> key;
  std::array<char, 5> tag;
  std::array<char, 10> value;
  std::array<char, 26> label;
};
static_assert(sizeof(DataRecord) == kRecordSize);
static_assert(offsetof(DataRecord, tag) == 13 && offsetof(DataRecord, value) == 18 &&
              offsetof(DataRecord, label) == 28);

// Longest text each field holds before its zero byte.
inline constexpr std::size_t kKeyChars = 12;
inline constexpr std::size_t kTagChars = 4;
inline constexpr std::size_t kValueChars = 9;
inline constexpr std::size_t kLabelChars = 25;

// The tag text that marks a record to be left out of the rewritten file.
inline constexpr std::string_view kDropMark = "9999";

// The text of a field: up to its zero byte, or the whole field if it has none.
template <std::size_t N>
std::string_view field_text(const std::array<char, N>& field) {
  std::size_t length = 0;
  while (length < N && field[length] != '\0') ++length;
  return {field.data(), length};
}

// Whether the field ends in a zero byte, as every field the tool writes does.
template <std::size_t N>
bool has_zero_byte(const std::array<char, N>& field) {
  return field_text(field).size() < N;
}

// Stores `text` (which must fit) and clears every byte after it, so that equal
// texts always give equal bytes.
template <std::size_t N>
void set_field(std::array<char, N>& field, std::string_view text) {
  field.fill('\0');
  text.copy(field.data(), N - 1);
}

// Whether the 13 bytes of a key field at `a` and at `b` are the same, read
// as two words each, the second from the sixth byte on.
inline bool same_key_bytes(const char* a, const char* b) {
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 5, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 5, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

inline bool has_drop_mark(const std::array<char, 5>& tag) { return field_text(tag) == kDropMark; }
inline bool has_drop_mark(const DataRecord& record) { return has_drop_mark(record.tag); }

// The number a value text stands for, read as a decimal text-to-double
// conversion reads it: leading white space, optional sign, digits with an
// optional point and fraction, optional exponent; no hexadecimal, infinity or
// NaN forms. No number gives 0, too large a number gives an infinity, too
// small a one gives 0. Whatever follows the number is ignored.
double parse_decimal_prefix(std::string_view text);

// The value field read as a number, as the record order uses it.
inline double record_number(const DataRecord& record) {
  return parse_decimal_prefix(field_text(record.value));
}

// Record order: key byte by byte (unsigned, a prefix first), then value as a
// number. Zero means the two records are duplicates; tag and label never count.
int compare_records(const DataRecord& a, const DataRecord& b);

// Views a byte block as the whole records it holds; trailing bytes that do
// not fill a record belong to none.
std::span<const DataRecord> as_records(std::span<const std::byte> bytes);
