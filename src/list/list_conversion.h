// Turns a list of header lines and value lines into records: every number on
// a value line becomes one record under the key, tag and label of the most
// recent header line (list_syntax.h). The list is cut into pieces of whole
// lines, converted concurrently on helper threads and joined in list order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/parallel_jobs.h"
#include "list/text_reader.h"
#include "record/run_records.h"

// What a conversion tells as it goes, in list order: how many records it
// has made, each line it rejected, with the reason, and each value line that
// leaves out a number, converted as it always was. The run shows these on
// the console; a test keeps them.
class ConversionReport {
 public:
  virtual ~ConversionReport() = default;
  // `count` more records were made, after those told before.
  virtual void converted(std::uint64_t count) = 0;
  // Line `line` of the list (counted from 1) was rejected for `reason`.
  virtual void rejected(std::uint64_t line, std::string_view reason) = 0;
  // Value line `line` leaves out what `warning` says (numbers_left_out()).
  // Told of the first kShownLeftOut such lines of a list alone.
  virtual void left_out(std::uint64_t line, std::string_view warning) = 0;
  // Once the list is read: `lines` more value lines left out numbers.
  virtual void more_left_out(std::uint64_t lines) = 0;
};

// How many value lines that leave out numbers a list's report names; the
// rest it counts.
inline constexpr std::uint64_t kShownLeftOut = 200;

// Reads the whole list and adds its records to `records`, converting pieces
// of it on `helpers` and telling `report` of every record made and every
// line rejected, which is counted in `rejected_lines` too. False, with `err`
// saying why (`list_name` first), when the list cannot be read to its end or
// the run could hold no more records.
bool convert_list(TextReader& list, std::string_view list_name, ListRecords& records,
                  ParallelJobs& helpers, ConversionReport& report, std::uint64_t& rejected_lines,
                  std::string* err);
