// Fuzzes dromel-dump: any bytes as a data file must give text lines of
// printable ASCII alone, CSV rows that read back as the fields' texts, a
// check that reports nothing exactly when the file is as a rewrite leaves it,
// and a list whose lines hold no byte a list cannot carry.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_record.h"
#include "dump.h"
#include "dump_list.h"
#include "fuzz_support.h"
#include "os.h"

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
  const os::HeapArray<DataRecord> block = records_of(data, size);
  const std::span<const DataRecord> records = block;
  const std::size_t count = records.size();

  const DumpColumns columns = measure_columns(records);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.clear();
    append_dump_line(i + 1, records[i], columns, text);
    check(!text.empty() && text.back() == '\n');
    for (std::size_t k = 0; k + 1 < text.size(); ++k) {
      check(text[k] >= 0x20 && text[k] < 0x7f);
    }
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
  check(check_records(
      records, trailing,
      [&](std::string_view line) {
        check(!line.empty() && line.find('\n') == std::string_view::npos);
        ++reports;
      },
      &error));
  check((reports == 0) == as_a_rewrite_leaves_it(records, trailing));

  std::string list;
  std::size_t left_out = 0;
  check(write_list(
      records, trailing, [&](std::string_view text) { list.append(text); },
      [&](std::string_view line) {
        check(!line.empty() && line.find('\n') == std::string_view::npos);
        ++left_out;
      },
      &error));
  check(list.find_first_of(std::string_view("\0\r\x1a", 3)) == std::string::npos);
  check(list.empty() || list.back() == '\n');
  // At most a line for each record, one for the order and one for the bytes at the end.
  check(left_out <= count + 2);
  return 0;
}
