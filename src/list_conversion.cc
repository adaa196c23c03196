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

  // Whole hundredths with an exact half rounded up, as the old tool's "%7.2f"
  // rounded: add a half and cut off the fraction. A float times 100 is exact
  // in a double (at most 29 significant bits) and adding a half rounds nothing
  // that could change the whole part, so this holds in a wider evaluation
  // format too.
  const double hundredths = static_cast<double>(value) * 100.0 + 0.5;
  // "999999.99" is the longest text the field holds.
  if (!(hundredths < 100000000.0)) return std::nullopt;
  return static_cast<std::uint32_t>(hundredths);
}

bool format_value(std::string_view token, std::array<char, 10>& field) {
  const auto cents = scaled_cents(token);
  if (cents) set_value_text(field, *cents);
  return cents.has_value();
}

namespace {

// The conversion's state from one line to the next: the record image that
// the header lines build, and whether the values under it are taken.
class LineConverter {
 public:
  LineConverter(const TextReader& list, std::string_view list_name, ListRecords& records,
                Console& console)
      : list_(list), list_name_(list_name), records_(records), console_(console),
        record_count_(console, "Record Count") {}

  // Handles one line of the list; false when memory for its records ran out.
  bool convert_line(std::string_view line) {
    switch (classify_line(line)) {
      case LineClass::header: header_line(line); return true;
      case LineClass::values: return value_line(line);
      case LineClass::ignored: return true;
    }
    return true;
  }

  std::uint64_t rejected_lines() const { return rejected_lines_; }

 private:
  void header_line(std::string_view line) {
    switch (scan_header(line, record_buffer_)) {
      case HeaderScan::accepted:
        header_rejected_ = false;
        image_changed_ = true;
        return;
      case HeaderScan::key_too_long:
        header_rejected_ = true;
        return reject("key " + quoted(word_at(line, 0)) + " longer than " +
                      std::to_string(kKeyChars) + " characters");
      case HeaderScan::tag_too_long:
        header_rejected_ = true;
        return reject("tag " + quoted(word_at(line, skip_space(line, word_at(line, 0).size()))) +
                      " longer than " + std::to_string(kTagChars) + " characters");
    }
  }

  // Files every number of the line; the line is reported once, for its first
  // number not taken.
  bool value_line(std::string_view line) {
    std::string rejection;
    bool room = true;
    for_each_value_token(line, [&](std::string_view token) {
      if (!room) return;
      if (header_rejected_) {
        if (rejection.empty()) rejection = "value " + quoted(token) + " follows a rejected header line";
        return;
      }
      const auto cents = scaled_cents(token);
      if (!cents) {
        if (rejection.empty()) rejection = "value " + quoted(token) + " too large for its field";
      } else if ((room = add_value(*cents))) {
        record_count_.step();
      }
    });
    if (!rejection.empty()) reject(rejection);
    return room;
  }

  // Files a value under the image as it is now, storing the image first if a
  // header line has changed it since.
  bool add_value(std::uint32_t cents) {
    if (image_changed_) {
      if (!records_.add_image(record_buffer_)) return false;
      image_changed_ = false;
    }
    return records_.add_value(cents);
  }

  void reject(std::string_view reason) {
    ++rejected_lines_;
    console_.diagnostic(std::string(list_name_) + ":" + std::to_string(list_.line_number()) + ": " +
                        std::string(reason));
  }

  const TextReader& list_;
  std::string_view list_name_;
  ListRecords& records_;
  Console& console_;
  ProgressLine record_count_;
  DataRecord record_buffer_{};
  // Whether a header line has changed the image since it was last stored.
  bool image_changed_ = true;
  // After a rejected header line no value may be filed under the key before it.
  bool header_rejected_ = false;
  std::uint64_t rejected_lines_ = 0;
};

}  // namespace

bool convert_list(TextReader& list, std::string_view list_name, ListRecords& records,
                  Console& console, std::uint64_t& rejected_lines, std::string* err) {
  LineConverter converter(list, list_name, records, console);
  bool room = true;
  std::string_view line;
  while (room && list.next_line(line)) room = converter.convert_line(line);
  rejected_lines = converter.rejected_lines();
  if (!room) {
    *err = std::string(list_name) + ": not enough memory for its records";
    return false;
  }
  if (const os::Error error = list.error()) {
    *err = std::string(list_name) + ": " + os::reason(error);
    return false;
  }
  return true;
}
