/*
 * Formats records as aligned text or as CSV, and reports what a rewrite would change. The text
 * dump takes two passes: the records are measured into column widths first, then the heading and
 * the lines are padded to them, so both passes need the same code page for the columns to line up.
 * CSV needs no widths, and quotes fields where the text dump escapes them. The formatting
 * functions append to the caller's string and never clear it. check_records() walks the records in
 * file order, then sorts them to find duplicates.
 */
#include "dump/dump.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "base/heap_array.h"
#include "base/shown_text.h"
#include "sort/sort_pass.h"

namespace {

// Appends `text` shown, padded with spaces to `width` on the side away from
// its alignment.
void append_column(std::string_view text, std::size_t width, bool right_aligned, std::string& out,
                   const CodePage* code_page = nullptr) {
  const std::size_t shown = shown_width(text, code_page);
  // The min() keeps the unsigned subtraction from wrapping: a text 8 columns wide in a column of 5
  // gets no padding and pushes the rest of its line to the right, uncut.
  const std::size_t padding = width - std::min(width, shown);
  if (right_aligned) out.append(padding, ' ');
  // Printable ASCII as wide as it is long holds nothing to escape; other text
  // as wide as it is long still may: a character of four bytes in one column
  // beside a stray byte shown as four.
  const bool plain = shown == text.size() && std::all_of(text.begin(), text.end(), [](char c) {
                       return c >= 0x20 && c < 0x7f;
                     });
  if (plain) {
    out.append(text);
  } else {
    append_shown(text, out, code_page);
  }
  if (!right_aligned) out.append(padding, ' ');
}

constexpr std::string_view kColumnGap = "  ";

using Digits = std::array<char, 20>;

// The view returned points into `digits`, so it holds only while the caller's array lives and is
// not written again. Twenty characters take the largest 64-bit number, 18446744073709551615, so
// to_chars() cannot run out of room and its error code is not looked at.
std::string_view decimal(std::size_t number, Digits& digits) {
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

void append_decimal(std::size_t number, std::string& out) {
  Digits digits;
  out.append(decimal(number, digits));
}

bool needs_csv_quotes(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

void append_csv_field(std::string_view text, std::string& out, const CodePage* code_page) {
  // Declared outside the `if` because `text` may come to view it, and is read until the end of the
  // function.
  std::string in_utf8;
  if (code_page != nullptr && std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
    append_in_utf8(text, *code_page, in_utf8);
    text = in_utf8;
  }
  if (std::none_of(text.begin(), text.end(), needs_csv_quotes)) {
    out.append(text);
    return;
  }
  out += '"';
  for (const char c : text) {
    // A quote inside a quoted field is doubled: the four characters a",b are written as "a"",b"
    // with the outer quotes.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string fields_without_zero_byte(const DataRecord& record) {
  std::string names;
  auto note = [&](bool has_zero, std::string_view name) {
    if (has_zero) return;
    if (!names.empty()) names.append(", ");
    names.append(name);
  };
  note(has_zero_byte(record.key), "key");
  note(has_zero_byte(record.tag), "tag");
  note(has_zero_byte(record.value), "value");
  note(has_zero_byte(record.label), "label");
  return names;
}

DumpColumns first_columns(std::size_t count) {
  // The starting widths are the lengths of the heading's words. `count` is also the number of the
  // last record, hence the widest: 1234567 records widen the first column from 6 to 7.
  DumpColumns columns{.number = 6, .key = 3, .tag = 3, .value = 5, .label = 5};
  Digits digits;
  columns.number = std::max(columns.number, decimal(count, digits).size());
  return columns;
}

// Widths only ever grow, so records may be measured in any order, but each one to be shown must be
// measured before the heading is written.
void measure_record(const DataRecord& record, DumpColumns& columns, const CodePage* code_page) {
  columns.key = std::max(columns.key, shown_width(field_text(record.key), code_page));
  columns.tag = std::max(columns.tag, shown_width(field_text(record.tag), code_page));
  columns.value = std::max(columns.value, shown_width(field_text(record.value), code_page));
  columns.label = std::max(columns.label, shown_width(field_text(record.label), code_page));
}

DumpColumns measure_columns(std::span<const DataRecord> records, const CodePage* code_page) {
  DumpColumns columns = first_columns(records.size());
  for (const DataRecord& record : records) measure_record(record, columns, code_page);
  return columns;
}

void append_dump_heading(const DumpColumns& columns, std::string& out) {
  append_column("record", columns.number, true, out);
  out.append(kColumnGap);
  append_column("key", columns.key, false, out);
  out.append(kColumnGap);
  append_column("tag", columns.tag, false, out);
  out.append(kColumnGap);
  append_column("value", columns.value, true, out);
  // The last column is not padded, so the heading ends without trailing spaces.
  out.append(kColumnGap).append("label\n");
}

void append_dump_line(std::size_t number, const DataRecord& record, const DumpColumns& columns,
                      std::string& out, const CodePage* code_page) {
  Digits digits;
  append_column(decimal(number, digits), columns.number, true, out);
  out.append(kColumnGap);
  append_column(field_text(record.key), columns.key, false, out, code_page);
  out.append(kColumnGap);
  append_column(field_text(record.tag), columns.tag, false, out, code_page);
  out.append(kColumnGap);
  // Right-aligned, so that the points of the tool's "%7.2f" texts line up.
  append_column(field_text(record.value), columns.value, true, out, code_page);
  out.append(kColumnGap);
  if (const std::string missing = fields_without_zero_byte(record); missing.empty()) {
    append_shown(field_text(record.label), out, code_page);
  } else {
    // The label is padded only here, where a note follows it, so that the notes line up; other
    // lines end with the label itself.
    append_column(field_text(record.label), columns.label, false, out, code_page);
    out.append(kColumnGap).append("! no zero byte in ").append(missing);
  }
  out += '\n';
}

void append_csv_heading(std::string& out) { out.append("key,tag,value,label\r\n"); }

void append_csv_row(const DataRecord& record, std::string& out, const CodePage* code_page) {
  append_csv_field(field_text(record.key), out, code_page);
  out += ',';
  append_csv_field(field_text(record.tag), out, code_page);
  out += ',';
  append_csv_field(field_text(record.value), out, code_page);
  out += ',';
  append_csv_field(field_text(record.label), out, code_page);
  out.append("\r\n");
}

bool check_records(std::span<const DataRecord> records, std::size_t trailing_bytes, ParallelJobs& helpers,
                   const std::function<void(std::string_view)>& report, std::string* err) {
  // The duplicates are found by the sort, which numbers the records in 32 bits.
  if (records.size() > kMaxRunRecords) {
    *err = "too many records to check for duplicates";
    return false;
  }
  std::string line;
  // `line` is used again for the next finding, so `report` must copy the text if it keeps it
  // beyond the call.
  auto say = [&] { report(line); };
  // Takes an index from 0 and writes a number from 1, as the dump numbers its lines: index 0 gives
  // "record 1: ".
  auto start_line = [&](std::string_view text, std::size_t index) {
    line.assign(text);
    append_decimal(index + 1, line);
    line.append(": ");
  };

  for (std::size_t i = 0; i < records.size(); ++i) {
    const DataRecord& record = records[i];
    if (const std::string missing = fields_without_zero_byte(record); !missing.empty()) {
      start_line("record ", i);
      line.append("no zero byte in ").append(missing);
      say();
    }
    // Each record is compared only with the one before it, so keys A, C, B, D give one finding,
    // for record 3. Equal neighbours are not out of order; they are left to the search for
    // duplicates below. The message names the earlier record as `i`, which is index i - 1 counted
    // from 1.
    if (i > 0 && compare_records(records[i - 1], record) > 0) {
      start_line("record ", i);
      line.append("out of order, sorts before record ");
      append_decimal(i, line);
      say();
    }
    // The three checks are independent, so one record can give up to three findings.
    if (has_drop_mark(record)) {
      start_line("record ", i);
      line.append("tag 9999, left out when the file is rewritten");
      say();
    }
  }

  // Duplicates need not stand together in a file out of order, so they are
  // found in the order a rewrite sorts by; each group lists its records in
  // file order.
  HeapArray<SortEntry> order;
  sort_records(RunRecords(records), helpers, order);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The newest record closes its group in the sorted order, so an entry that is the newest where
    // a group would start stands alone and has no duplicate.
    if (is_newest(order, i)) continue;
    line.assign("records ");
    for (;; ++i) {
      append_decimal(order[i].index + std::size_t{1}, line);
      // Leaves `i` on the group's last entry, from which the outer loop steps to the next group.
      // With file indexes 0, then 1 and 4 as duplicates, then 2, the one line is "records 2, 5:
      // duplicates".
      if (is_newest(order, i)) break;
      line.append(", ");
    }
    line.append(": duplicates");
    say();
  }

  if (trailing_bytes > 0) {
    line.clear();
    append_decimal(trailing_bytes, line);
    line.append(trailing_bytes == 1 ? " byte at the end fills" : " bytes at the end fill")
        .append(" no record");
    say();
  }
  // True means that the check was carried out, not that it found nothing: a caller that needs to
  // know must note whether `report` was called.
  return true;
}
