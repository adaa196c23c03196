// Fuzzes the list conversion: any bytes as a list must give records whose
// fields all end in a zero byte within their width, with nothing after it,
// and whose value text is "%7.2f" of a number that fits the field. Every run
// of number characters in the input that starts with a digit must also give
// the value text that a plain reference gives, with an exact half rounded up.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/console.h"
#include "fuzz_support.h"
#include "list/list_conversion.h"
#include "list/list_syntax.h"
#include "list/text_reader.h"
#include "os/file.h"
#include "record/data_record.h"
#include "reference_value.h"

namespace {

// The field holds its text, a zero byte, and only zero bytes after it.
template <std::size_t N>
std::string_view checked_text(const std::array<char, N>& field) {
  const std::string_view text = field_text(field);
  check(text.size() < N);
  for (std::size_t i = text.size(); i < N; ++i) check(field[i] == '\0');
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Right-aligned to at least 7 characters: spaces, digits, a point, two digits.
void check_value_text(std::string_view text) {
  check(text.size() >= 7 && text.size() <= kValueChars);
  const std::size_t point = text.size() - 3;
  check(text[point] == '.' && is_digit(text[point + 1]) && is_digit(text[point + 2]));
  std::size_t first_digit = text.find_first_not_of(' ');
  check(first_digit < point);
  check(text.size() == 7 || first_digit == 0);
  for (std::size_t i = first_digit; i < point; ++i) check(is_digit(text[i]));
  // No leading zeros but the one before the point.
  check(text[first_digit] != '0' || first_digit + 1 == point);
}

bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The characters of a decimal number. Without "x", strtod reads such a run
// exactly as the tool does.
bool is_number_char(char c) {
  return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Each run of number characters that starts with a digit, as a token.
void check_value_texts(std::string_view input) {
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t stop = at;
    while (stop < input.size() && is_number_char(input[stop])) ++stop;
    if (stop > at && is_digit(input[at])) {
      const std::string token(input.substr(at, stop - at));
      std::array<char, 10> field{};
      const std::string text = format_value(token, field) ? std::string(field_text(field)) : "rejected";
      check(text == dromel_test::reference_value_text(token));
    }
    at = stop + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  os::File list(::memfd_create("list", MFD_CLOEXEC));
  check(list.is_open());
  check(os::write_all(list, std::as_bytes(std::span(data, size))) == 0);
  check(::lseek(static_cast<int>(list.native()), 0, SEEK_SET) == 0);

  struct : ConversionReport {
    void converted(std::uint64_t) override {}
    void rejected(std::uint64_t, std::string_view) override {}
    void left_out(std::uint64_t, std::string_view) override {}
    void more_left_out(std::uint64_t) override {}
  } untold;
  TextReader reader(list);
  ListRecords records;
  std::uint64_t rejected_lines = 0;
  std::string error;
  static ParallelJobs helpers(helpers_for_usable_cpus());
  // A list that holds a zero byte before its text ends is no text, and
  // refused, as a list or, where it reads as a data file's records, as
  // those; one without converts.
  const bool converted = convert_list(reader, "LIST.TXT", records, helpers, untold, rejected_lines, &error);
  check(converted || error.starts_with("LIST.TXT: not a text file: a zero byte in line ") ||
        error.starts_with("LIST.TXT: not a list but the records of a data file (a zero byte in line "));
  check(converted || std::memchr(data, 0, size) != nullptr);
  if (!converted) return 0;
  check_value_texts(std::string_view(reinterpret_cast<const char*>(data), size));

  for (std::size_t i = 0; i < records.size(); ++i) {
    const DataRecord record = records.record(i);
    const std::string_view key = checked_text(record.key);
    const std::string_view tag = checked_text(record.tag);
    const std::string_view label = checked_text(record.label);
    check_value_text(checked_text(record.value));
    // Key and tag are words; the label stops before "(" and a line feed.
    for (const char c : key) check(!is_white_space(c));
    for (const char c : tag) check(!is_white_space(c));
    check(label.find_first_of("(\n") == std::string_view::npos);
  }
  return 0;
}
