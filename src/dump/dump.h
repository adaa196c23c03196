// What dromel-dump shows of a data file: each record as a line of aligned
// text or as a row of CSV, and a check that finds everything a rewrite of
// the file would change.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/code_page.h"
#include "base/parallel_jobs.h"
#include "record/data_record.h"

// The names of the fields of `record` that lack their zero byte, as
// "key, label"; empty when every field has one.
std::string fields_without_zero_byte(const DataRecord& record);

// The widths of the text dump's columns: wide enough for the heading and for
// every record as shown.
struct DumpColumns {
  std::size_t number = 0, key = 0, tag = 0, value = 0, label = 0;
};
// Text not valid UTF-8 is shown in `code_page` where one is given, in this
// and in each function below that takes one.
DumpColumns measure_columns(std::span<const DataRecord> records, const CodePage* code_page = nullptr);
// The same a record at a time: the columns before any record, for a dump of
// `count` records, then each record's fields measured into them.
DumpColumns first_columns(std::size_t count);
void measure_record(const DataRecord& record, DumpColumns& columns, const CodePage* code_page = nullptr);

// The text dump: a heading line, then one line per record, numbered from 1.
// A record with a field that lacks its zero byte shows that field to its
// full width and says so at the end of its line.
void append_dump_heading(const DumpColumns& columns, std::string& out);
void append_dump_line(std::size_t number, const DataRecord& record, const DumpColumns& columns,
                      std::string& out, const CodePage* code_page = nullptr);

// CSV as RFC 4180 has it: a heading row "key,tag,value,label", then one row
// per record with the fields' bytes as stored, each row ending in CRLF; with
// a code page, the bytes that are not valid UTF-8 as the UTF-8 of their
// characters in it.
void append_csv_heading(std::string& out);
void append_csv_row(const DataRecord& record, std::string& out, const CodePage* code_page = nullptr);

// Finds what a rewrite of the file would change, or what no sound file has,
// and passes each finding to `report` as one line without its newline:
// fields without a zero byte, records out of order and records carrying the
// drop mark, in file order; then each group of duplicates; then the bytes at
// the end that fill no record.
// The duplicates are found by sorting on `helpers`. False, with `err`
// saying why and nothing reported, when there are too many records to sort
// for the duplicates.
bool check_records(std::span<const DataRecord> records, std::size_t trailing_bytes, ParallelJobs& helpers,
                   const std::function<void(std::string_view)>& report, std::string* err);
