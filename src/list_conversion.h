// Turns a list of header lines and value lines into records: every number on
// a value line becomes one record under the key, tag and label of the most
// recent header line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "c_locale.h"
#include "data_record.h"
#include "os.h"
#include "parallel_jobs.h"
#include "run_records.h"
#include "text_reader.h"

enum class LineClass { header, values, ignored };

// A line is classed by its first character: a letter or digit starts a header
// line, white space a value line; anything else, or nothing, is ignored.
LineClass classify_line(std::string_view line);

enum class HeaderScan { accepted, key_too_long, tag_too_long };

// Scans a header line into the record image: the first word is the key, the
// second the tag, then up to 25 characters before "(" the label. Scanning
// stops at the first item that finds nothing, and the fields from there on
// keep what they had. A key or tag too long for its field rejects the whole
// line and leaves the image as it was.
HeaderScan scan_header(std::string_view line, DataRecord& image);

// Calls `take(token)` for each number of a value line: from its second
// character on, while a digit stands there, the text up to the next space or
// apostrophe, which separate numbers one character wide.
template <typename Take>
void for_each_value_token(std::string_view line, Take take) {
  std::size_t at = 1;
  while (at < line.size() && is_c_digit(line[at])) {
    std::size_t stop = at + 1;
    while (stop < line.size() && line[stop] != ' ' && line[stop] != '\'') ++stop;
    take(line.substr(at, stop - at));
    at = stop + 1;
  }
}

// The value of a number token in hundredths, as its record shows it: the
// decimal value in single precision, times 1000 when below 1000, rounded to
// two decimals with an exact half rounded up ("1000.125" gives 100013).
// Nothing when the value's text would not fit the field.
// REQUIRES: the token starts with a digit, so its value is not negative.
std::optional<std::uint32_t> scaled_cents(std::string_view token);

// The value field text of a number token; false when it would not fit.
bool format_value(std::string_view token, std::array<char, 10>& field);

// What a conversion tells as it goes, in list order: how many records it
// has made, and each line it rejected, with the reason. The run shows these
// on the console; a test keeps them.
class ConversionReport {
 public:
  virtual ~ConversionReport() = default;
  // `count` more records were made, after those told before.
  virtual void converted(std::uint64_t count) = 0;
  // Line `line` of the list (counted from 1) was rejected for `reason`.
  virtual void rejected(std::uint64_t line, std::string_view reason) = 0;
};

// Reads the whole list and adds its records to `records`, converting pieces
// of it on `helpers` and telling `report` of every record made and every
// line rejected, which is counted in `rejected_lines` too. False, with `err`
// saying why (`list_name` first), when the list cannot be read to its end or
// its records do not fit in memory.
bool convert_list(TextReader& list, std::string_view list_name, ListRecords& records,
                  ParallelJobs& helpers, ConversionReport& report, std::uint64_t& rejected_lines,
                  std::string* err);
