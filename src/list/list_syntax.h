// The syntax of a list's lines: a header line names the key, tag and label
// of the records that the value lines after it make, one for every number on
// them. What a line is, what it holds, the value text each number becomes,
// and the reason given when a line is rejected.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/c_locale.h"
#include "record/data_record.h"

enum class LineClass { header, values, ignored };

// A line is classed by its first character: a letter or digit starts a header
// line, white space a value line; anything else, or nothing, is ignored.
// Inline, as scaled_cents() is: the conversion calls them for every line and
// every number.
inline LineClass classify_line(std::string_view line) {
  if (line.empty()) return LineClass::ignored;
  if (is_c_alnum(line[0])) return LineClass::header;
  if (is_c_space(line[0])) return LineClass::values;
  return LineClass::ignored;
}

enum class HeaderScan { accepted, key_too_long, tag_too_long };

// Scans a header line into the record image: the first word is the key, the
// second the tag, then up to 25 characters before "(" the label. Scanning
// stops at the first item that finds nothing, and the fields from there on
// keep what they had. A key or tag too long for its field rejects the whole
// line and leaves the image as it was.
HeaderScan scan_header(std::string_view line, DataRecord& image);

// Calls `take(token)` for each number of a value line: from its second
// character on, while a digit stands there, the text up to the next space or
// apostrophe, which separate numbers one character wide. Returns where the
// scan ended: the line's size, or the place of the first character after a
// separator that is no digit. A `take(token, plain)` is told as well, found
// in the same pass, whether the token is read whole as its number: digits
// with at most one point. The value of any other may leave some of it out
// (",075" of "14,075"), which numbers_left_out() tells.
template <typename Take>
std::size_t for_each_value_token(std::string_view line, Take take) {
  std::size_t at = 1;
  while (at < line.size() && is_c_digit(line[at])) {
    std::size_t stop = at + 1;
    if constexpr (std::is_invocable_v<Take, std::string_view, bool>) {
      unsigned points = 0, others = 0;
      for (char c; stop < line.size() && (c = line[stop]) != ' ' && c != '\''; ++stop) {
        points += c == '.';
        others += !is_c_digit(c) && c != '.';
      }
      take(line.substr(at, stop - at), points <= 1 && others == 0);
    } else {
      while (stop < line.size() && line[stop] != ' ' && line[stop] != '\'') ++stop;
      take(line.substr(at, stop - at));
    }
    at = stop + 1;
  }
  return std::min(at, line.size());
}

// What a value line leaves out that starts a number: text after the part of
// a token its number is read from (",075" of "14,075", "\t2" of "1\t2"), or
// after the place where the line's numbers end (" 2 3" of " 1  2 3", "-3"
// of " 5 -3"), which starts a number after spaces or a tab, a comma, a sign
// or a point. Such text is no part of any record, as it never was: the
// warning names the first, the number taken before it and why; empty when
// the line leaves out nothing that starts a number (" 7.040  checked").
std::string numbers_left_out(std::string_view line);

// The hundredths of the number a token reads as: scaled_cents() below,
// which reads the token first.
// REQUIRES: number >= 0
inline std::optional<std::uint32_t> scaled_cents_of(double number) {
  // Anything from ten million up has a text too long for the field; the test
  // also keeps infinities out of the conversion to single precision.
  if (!(number < 1e7)) return std::nullopt;
  float value = static_cast<float>(number);
  if (value < 1000.0f) value = static_cast<float>(static_cast<double>(value) * 1000.0);

  // Whole hundredths with an exact half rounded up: add a half and cut off
  // the fraction. A float times 100 is exact
  // in a double (at most 29 significant bits) and adding a half rounds nothing
  // that could change the whole part, so this holds in a wider evaluation
  // format too.
  const double hundredths = static_cast<double>(value) * 100.0 + 0.5;
  // "999999.99" is the longest text the field holds.
  if (!(hundredths < 100000000.0)) return std::nullopt;
  return static_cast<std::uint32_t>(hundredths);
}

// The value of a number token in hundredths, as its record shows it: the
// decimal value in single precision, times 1000 when below 1000, rounded to
// two decimals with an exact half rounded up ("1000.125" gives 100013).
// Nothing when the value's text would not fit the field.
// REQUIRES: the token starts with a digit, so its value is not negative.
inline std::optional<std::uint32_t> scaled_cents(std::string_view token) {
  return scaled_cents_of(parse_decimal_prefix(token));
}

// The value field text of a number token; false when it would not fit.
bool format_value(std::string_view token, std::array<char, 10>& field);

// The reasons a rejected line's diagnostic gives. A header line that
// scan_header() rejected with `scan`:
// REQUIRES: scan != HeaderScan::accepted
std::string header_rejection(std::string_view line, HeaderScan scan);
// A value whose text would not fit its field (scaled_cents() gave nothing).
std::string value_too_large(std::string_view token);
// A value under a header line that was rejected, so that it has no key.
std::string value_after_rejected_header(std::string_view token);
