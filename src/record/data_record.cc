/*
 * Turns value texts into doubles and orders records by key, then by that number. A comparison
 * reaches parse_decimal_prefix through record_number; short plain numbers are finished there, and
 * the rest go on to parse_general. Apart from this, one string holds the data file's path, shared
 * without a lock by its getter and setter.
 */
#include "record/data_record.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/c_locale.h"

namespace {

std::string& path_in_use() {
  static std::string path = kDataFileName;
  return path;
}

// Each of these powers is exact in a double, which the short way in parse_decimal_prefix relies
// on.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Any number, by the general rules; `p` is past the white space.
double parse_general(const char* p, const char* const end) {
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
  // The digits start past the sign because from_chars refuses a plus; the minus is put back at the
  // end.
  const char* const number = p;

  // The decimal exponent of the first significant digit, roughly, to tell an
  // overflow from an underflow when the conversion reports one.
  long magnitude = 0;
  bool significant = false;
  int digits = 0;
  for (; p < end && is_c_digit(*p); ++p, ++digits) {
    significant |= *p != '0';
    // Leading zeros do not count: "123.4" gives 3, "0.001" gives -2.
    magnitude += significant;
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_c_digit(*p); ++p, ++digits) {
      significant |= *p != '0';
      magnitude -= !significant;
    }
  }
  if (digits == 0) return 0.0;

  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    const bool exponent_negative = q < end && *q == '-';
    if (q < end && (*q == '+' || *q == '-')) ++q;
    // Without a digit after the e, `p` stays before it, so "12e+" reads as 12.
    if (q < end && is_c_digit(*q)) {
      long exponent = 0;
      for (; q < end && is_c_digit(*q); ++q) {
        // Further digits are passed over but not added, so a long exponent cannot overflow.
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      }
      magnitude += exponent_negative ? -exponent : exponent;
      p = q;
    }
  }

  double value = 0.0;
  const auto [rest, error] = std::from_chars(number, p, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // "1e400" has magnitude 401 and gives infinity; "1e-400" has -399 and gives 0.
    value = significant && magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{}) {
    value = 0.0;
  }
  return negative ? -value : value;
}

}  // namespace

double parse_decimal_prefix(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && is_c_space(*p)) ++p;

  // Most texts are plain digits with a point, as the tool writes them: up to
  // 19 digits, so the mantissa cannot overflow, and no exponent.
  const char* q = p;
  std::uint64_t mantissa = 0;
  int digits = 0, fraction_digits = 0;
  while (q < end && is_c_digit(*q) && digits < 19) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
    ++digits;
  }
  if (q < end && *q == '.') {
    ++q;
    while (q < end && is_c_digit(*q) && digits < 19) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
      ++digits;
      ++fraction_digits;
    }
  }
  const bool plain_end = q == end || !(is_c_digit(*q) || *q == '.' || *q == 'e' || *q == 'E');
  // Both operands are exact, so the one division rounds correctly: "12.50" is 1250 / 100. A signed
  // text has no digits counted here and takes the general way.
  if (digits > 0 && plain_end && mantissa <= (std::uint64_t{1} << 53)) {
    return static_cast<double>(mantissa) / kPowersOfTen[fraction_digits];
  }
  return parse_general(p, end);
}

int compare_records(const DataRecord& a, const DataRecord& b) {
  if (const int by_key = field_text(a.key).compare(field_text(b.key)); by_key != 0) {
    return by_key < 0 ? -1 : 1;
  }
  const double x = record_number(a);
  const double y = record_number(b);
  // Texts may differ and still tie, as "1.0" and "1.00" do.
  return (x > y) - (x < y);
}

std::span<const DataRecord> as_records(std::span<const std::byte> bytes) {
  // The view borrows the bytes, which must outlive it.
  return {reinterpret_cast<const DataRecord*>(bytes.data()), bytes.size() / kRecordSize};
}

const std::string& data_file_path() { return path_in_use(); }

// References handed out earlier by data_file_path see the new path.
void use_data_file(std::string path) { path_in_use() = std::move(path); }
