#include "list_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "c_locale.h"

namespace {

std::size_t skip_space(std::string_view line, std::size_t at) {
  while (at < line.size() && is_c_space(line[at])) ++at;
  return at;
}

std::string_view word_at(std::string_view line, std::size_t at) {
  std::size_t stop = at;
  while (stop < line.size() && !is_c_space(line[stop])) ++stop;
  return line.substr(at, stop - at);
}

// A piece of the list's text for a diagnostic, cut short if long.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 24;
  std::string out = "\"";
  out.append(text.substr(0, kShown));
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

}  // namespace

LineClass classify_line(std::string_view line) {
  if (line.empty()) return LineClass::ignored;
  if (is_c_alnum(line[0])) return LineClass::header;
  if (is_c_space(line[0])) return LineClass::values;
  return LineClass::ignored;
}

HeaderScan scan_header(std::string_view line, DataRecord& image) {
  const std::string_view key = word_at(line, 0);
  if (key.size() > kKeyChars) return HeaderScan::key_too_long;

  std::size_t at = skip_space(line, key.size());
  const std::string_view tag = word_at(line, at);
  if (tag.size() > kTagChars) return HeaderScan::tag_too_long;

  if (!key.empty()) set_field(image.key, key);
  if (tag.empty()) return HeaderScan::accepted;
  set_field(image.tag, tag);

  at = skip_space(line, at + tag.size());
  std::size_t stop = at;
  while (stop < line.size() && stop - at < kLabelChars && line[stop] != '(') ++stop;
  if (stop > at) set_field(image.label, line.substr(at, stop - at));
  return HeaderScan::accepted;
}

std::optional<std::uint32_t> scaled_cents(std::string_view token) {
  const double number = parse_decimal_prefix(token);
  // Anything from ten million up has a text too long for the field; the test
  // also keeps infinities out of the conversion to single precision.
  if (!(number < 1e7)) return std::nullopt;
  float value = static_cast<float>(number);
  if (value < 1000.0f) value = static_cast<float>(static_cast<double>(value) * 1000.0);

  // Exact: a float times 100 needs at most 29 significant bits. Rounding
  // half to even on the exact value is what "%.2f" does, and what adding and
  // taking away 1.5 * 2^52 does to a number this small.
  constexpr double kRoundToInteger = 0x1.8p52;
  const double cents = (static_cast<double>(value) * 100.0 + kRoundToInteger) - kRoundToInteger;
  // "999999.99" is the longest text the field holds.
  if (cents > 99999999.0) return std::nullopt;
  return static_cast<std::uint32_t>(cents);
}

void set_value_text(std::array<char, 10>& field, std::uint32_t cents) {
  // Two digits at a time, from the end of the text backwards.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::uint32_t units = cents / 100;
  const std::size_t unit_digits = units >= 100000 ? 6 : units >= 10000 ? 5 : units >= 1000 ? 4
                                : units >= 100    ? 3 : units >= 10    ? 2 : 1;
  const std::size_t length = std::max<std::size_t>(7, unit_digits + 3);
  field.fill(' ');
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(length), field.end(), '\0');
  char* p = field.data() + length;
  std::memcpy(p -= 2, kPairs + 2 * (cents % 100), 2);
  *--p = '.';
  for (; units >= 10; units /= 100) std::memcpy(p -= 2, kPairs + 2 * (units % 100), 2);
  if (units > 0 || p == field.data() + length - 3) *--p = static_cast<char>('0' + units);
}

bool format_value(std::string_view token, std::array<char, 10>& field) {
  const auto cents = scaled_cents(token);
  if (cents) set_value_text(field, *cents);
  return cents.has_value();
}

ConversionResult convert_list(TextReader& list, std::string_view list_name,
                              ListRecords& records, Console& console) {
  ConversionResult result;
  DataRecord record_buffer{};
  // Whether a header line has changed the image since it was last stored.
  bool image_changed = true;
  // After a rejected header line no value may be filed under the key before it.
  bool header_rejected = false;
  ProgressLine record_count(console, "Record Count");

  auto reject = [&](std::string_view reason) {
    ++result.rejected_lines;
    console.diagnostic(std::string(list_name) + ":" + std::to_string(list.line_number()) + ": " +
                       std::string(reason));
  };

  // Files a value under the image as it is now, storing the image first if a
  // header line has changed it since.
  auto add_value = [&](std::uint32_t cents) {
    if (image_changed) {
      if (records.images.size() == UINT32_MAX || !records.images.push_back(record_buffer)) return false;
      image_changed = false;
    }
    return records.values.push_back({static_cast<std::uint32_t>(records.images.size() - 1), cents});
  };

  std::string_view line;
  while (list.next_line(line)) {
    switch (classify_line(line)) {
      case LineClass::ignored:
        break;
      case LineClass::header:
        switch (scan_header(line, record_buffer)) {
          case HeaderScan::accepted:
            header_rejected = false;
            image_changed = true;
            break;
          case HeaderScan::key_too_long:
            header_rejected = true;
            reject("key " + quoted(word_at(line, 0)) + " longer than 12 characters");
            break;
          case HeaderScan::tag_too_long:
            header_rejected = true;
            reject("tag " + quoted(word_at(line, skip_space(line, word_at(line, 0).size()))) +
                   " longer than 4 characters");
            break;
        }
        break;
      case LineClass::values: {
        std::string rejection;
        for_each_value_token(line, [&](std::string_view token) {
          if (result.out_of_memory) return;
          if (header_rejected) {
            if (rejection.empty()) rejection = "value " + quoted(token) + " follows a rejected header line";
            return;
          }
          const auto cents = scaled_cents(token);
          if (!cents) {
            if (rejection.empty()) rejection = "value " + quoted(token) + " too large for its field";
          } else if (!add_value(*cents)) {
            result.out_of_memory = true;
          } else {
            record_count.step();
          }
        });
        if (!rejection.empty()) reject(rejection);
        if (result.out_of_memory) return result;
        break;
      }
    }
  }
  result.read_error = list.error();
  return result;
}
