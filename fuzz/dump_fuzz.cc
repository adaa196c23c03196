// Fuzzes dromel-dump: any bytes as a data file must give text lines that
// are valid UTF-8 and hold nothing that acts on a terminal, CSV rows that read back as the fields' texts, a
// check that reports nothing exactly when the file is as a rewrite leaves it,
// and a list whose lines hold no byte a list cannot carry.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/heap_array.h"
#include "dump/dump.h"
#include "dump/dump_list.h"
#include "fuzz_support.h"
#include "record/data_record.h"

namespace {

// Reads one CSV row ending in CRLF from the front of `csv`, as RFC 4180 has it.
std::vector<std::string> read_csv_row(std::string_view& csv) {
  std::vector<std::string> fields(1);
  std::size_t i = 0;
  for (;;) {
    check(i < csv.size());
    if (csv[i] == '"' && fields.back().empty()) {
      for (++i;; ++i) {
        check(i < csv.size());
        if (csv[i] == '"') {
          if (i + 1 < csv.size() && csv[i + 1] == '"') {
            fields.back() += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          fields.back() += csv[i];
        }
      }
      check(i < csv.size() && (csv[i] == ',' || csv[i] == '\r'));
    }
    if (csv[i] == ',') {
      fields.emplace_back();
      ++i;
    } else if (csv[i] == '\r') {
      check(i + 1 < csv.size() && csv[i + 1] == '\n');
      csv.remove_prefix(i + 2);
      return fields;
    } else {
      check(csv[i] != '"' && csv[i] != '\n');
      fields.back() += csv[i++];
    }
  }
}

// Whether `line` is valid UTF-8 (shortest forms, no surrogates) that holds no
// control character (C0, DEL, C1), no line or paragraph separator and no
// mark, embedding, override or isolate of bidirectional text.
bool shows_safely(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2
                               : lead >= 0xE0 && lead < 0xF0                ? 3
                               : lead >= 0xF0 && lead < 0xF5                ? 4
                                                                            : 0;
    if (length == 0 || i + length > line.size()) return false;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(line[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kShortest[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
        c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Whether a rewrite would leave the file as it is, found the plain way.
bool as_a_rewrite_leaves_it(std::span<const DataRecord> records, std::size_t trailing_bytes) {
  if (trailing_bytes > 0) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DataRecord& r = records[i];
    if (has_drop_mark(r) || !has_zero_byte(r.key) || !has_zero_byte(r.tag) ||
        !has_zero_byte(r.value) || !has_zero_byte(r.label)) {
      return false;
    }
    if (i > 0 && compare_records(records[i - 1], r) >= 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const HeapArray<DataRecord> block = records_of(data, size);
  const std::span<const DataRecord> records = block;
  const std::size_t count = records.size();

  const DumpColumns columns = measure_columns(records);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.clear();
    append_dump_line(i + 1, records[i], columns, text);
    check(!text.empty() && text.back() == '\n');
    check(shows_safely(std::string_view(text).substr(0, text.size() - 1)));
  }

  std::string csv;
  for (const DataRecord& record : records) append_csv_row(record, csv);
  std::string_view rest = csv;
  for (const DataRecord& record : records) {
    const std::vector<std::string> fields = read_csv_row(rest);
    check(fields.size() == 4);
    check(fields[0] == field_text(record.key) && fields[1] == field_text(record.tag) &&
          fields[2] == field_text(record.value) && fields[3] == field_text(record.label));
  }
  check(rest.empty());

  const std::size_t trailing = size % kRecordSize;
  std::size_t reports = 0;
  std::string error;
  // One pool for every input, as a run has one.
  static ParallelJobs helpers(2);
  check(check_records(
      records, trailing, helpers,
      [&](std::string_view line) {
        check(!line.empty() && line.find('\n') == std::string_view::npos);
        ++reports;
      },
      &error));
  check((reports == 0) == as_a_rewrite_leaves_it(records, trailing));

  std::string list;
  std::size_t left_out = 0;
  check(write_list(
      records, trailing, helpers, [&](std::string_view text) { list.append(text); },
      // A reason may quote a field, line feeds and all: the tool shows it
      // escaped, as every message.
      [&](std::string_view line) {
        check(!line.empty());
        ++left_out;
      },
      &error));
  check(list.find_first_of(std::string_view("\0\r\x1a", 3)) == std::string::npos);
  check(list.empty() || list.back() == '\n');
  // At most a line for each record, one for the order and one for the bytes at the end.
  check(left_out <= count + 2);
  return 0;
}
