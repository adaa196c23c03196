#include "list/list_syntax.h"

#include <charconv>
#include <cstddef>

#include "record/run_records.h"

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

// How much of a token, which starts with a digit, its number is read from:
// digits, a point and digits, an exponent with its digits.
std::size_t number_length(std::string_view token) {
  std::size_t at = 0;
  auto digits = [&] {
    while (at < token.size() && is_c_digit(token[at])) ++at;
  };
  digits();
  if (at < token.size() && token[at] == '.') {
    ++at;
    digits();
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    std::size_t exponent = at + 1;
    if (exponent < token.size() && (token[exponent] == '+' || token[exponent] == '-')) ++exponent;
    if (exponent < token.size() && is_c_digit(token[exponent])) {
      at = exponent;
      digits();
    }
  }
  return at;
}

// Whether text left out starts a number: after spaces or tabs, and commas,
// signs or points, a digit.
bool starts_number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  while (at < text.size() && (text[at] == ',' || text[at] == '+' || text[at] == '-' || text[at] == '.')) ++at;
  return at > 0 && at < text.size() && is_c_digit(text[at]);
}

// The character text left out starts with, as a warning names it.
std::string first_character(std::string_view text, bool after_space) {
  if (text[0] == ' ') return after_space ? "a second space" : "a space";
  if (text[0] == '\t') return "a tab";
  return quoted(text.substr(0, 1));
}

}  // namespace

std::string numbers_left_out(std::string_view line) {
  std::string warning;
  std::string_view taken;  // the text the last number was read from
  const std::size_t end = for_each_value_token(line, [&](std::string_view token) {
    if (!warning.empty()) return;
    taken = token.substr(0, number_length(token));
    const std::string_view rest = token.substr(taken.size());
    if (starts_number(rest)) {
      warning = quoted(rest) + " left out after " + std::string(taken) + ": a number ends at " +
                first_character(rest, false);
    }
  });
  if (!warning.empty() || end == line.size()) return warning;
  const std::string_view rest = line.substr(end);
  if (!starts_number(rest)) return warning;
  if (taken.empty()) {
    if (rest[0] == ' ' || rest[0] == '\t') {
      return quoted(rest) + " left out: a value line's first number stands right after its first character";
    }
    return quoted(rest) + " left out: a value line ends at " + first_character(rest, false);
  }
  return quoted(rest) + " left out after " + std::string(taken) + ": a value line ends at " +
         first_character(rest, line[end - 1] == ' ');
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

bool format_value(std::string_view token, std::array<char, 10>& field) {
  const auto cents = scaled_cents(token);
  if (cents) set_value_text(field, *cents);
  return cents.has_value();
}

std::string header_rejection(std::string_view line, HeaderScan scan) {
  switch (scan) {
    case HeaderScan::accepted:
      break;
    case HeaderScan::key_too_long:
      return "key " + quoted(word_at(line, 0)) + " longer than " + std::to_string(kKeyChars) +
             " characters";
    case HeaderScan::tag_too_long:
      return "tag " + quoted(word_at(line, skip_space(line, word_at(line, 0).size()))) +
             " longer than " + std::to_string(kTagChars) + " characters";
  }
  return {};
}

// Below a million the text looks as if it fitted; what does not is its
// single-precision value, which the message shows.
std::string value_too_large(std::string_view token) {
  std::string reason = "value " + quoted(token);
  const double number = parse_decimal_prefix(token);
  if (number < 1e6) {
    char text[32];
    const double single = static_cast<double>(static_cast<float>(number));
    char* const end = std::to_chars(text, text + sizeof text, single, std::chars_format::fixed, 2).ptr;
    reason.append(" is ").append(text, static_cast<std::size_t>(end - text)).append(" in single precision,");
  }
  return reason + " too large for its field";
}

std::string value_after_rejected_header(std::string_view token) {
  return "value " + quoted(token) + " follows a rejected header line";
}
