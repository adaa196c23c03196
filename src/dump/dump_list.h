// A data file's records written back as a list that dromel converts into the
// same file: header lines and value lines, each record's key, tag, label and
// value given as a person would type them. What no list can give is named
// and left out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallel_jobs.h"
#include "record/data_record.h"

// The hundredths whose text the value field holds exactly as the conversion
// writes it, all ten bytes; nothing when it holds anything else.
std::optional<std::uint32_t> value_field_cents(const std::array<char, 10>& field);

// The shortest number of a value line whose record gets the value text of
// `cents` hundredths: digits with an optional point and fraction digits, no
// exponent. Numbers are tried with the conversion itself, so the one found
// converts to exactly that text. Nothing when no number does: in single
// precision many texts from 131072.00 up are no number's.
std::optional<std::string> shortest_value_token(std::uint32_t cents);

// The shortest numbers of value texts met so far, so that a file's many
// records of one value search once.
class ValueTokens {
 public:
  // Keeps up to `most` of them, in a table of slots that grows with the
  // values met; a value takes the slot of another, which is forgotten.
  explicit ValueTokens(std::size_t most = std::size_t{1} << 16) : most_(std::max<std::size_t>(most, 1)) {}

  // The number for `cents`, if there is one; valid until the next call.
  std::optional<std::string_view> token(std::uint32_t cents);
  // Whether there is one, told without a search where every text has one.
  bool any(std::uint32_t cents);

 private:
  struct Known {
    std::array<char, 24> token;  // room for any
    std::uint8_t size = 0;       // 0 when there is none
    bool met = false;
    std::uint32_t cents = 0;
  };
  std::size_t most_;
  std::vector<Known> known_;
  std::size_t met_ = 0;  // values searched since the table last grew
};

// Why no list gives `record` as it stands, byte for byte; empty when one
// does. A list can give a field only as a header line's word or label, each
// followed by zero bytes to the end of its field, and only in the order the
// header lines set them: the key first, then the tag, then the label.
std::string why_not_in_a_list(const DataRecord& record, ValueTokens& tokens);

// Writes the records as a list, passing its text to `print` a piece at a
// time, its lines ending in a line feed: first the values of records whose
// fields are all empty, then those with a key alone, then those with a key
// and a tag, then the rest, so that every record a list can give is reached
// from the empty fields a list starts with. Each record that no list gives,
// or that a conversion would not keep (a duplicate of a newer record, one
// tagged 9999), is left out and passed to `report` without a newline, as
// "record N: reason", in file order; then a file out of record order, which
// the list gives back sorted, and bytes at the end that fill no record. A
// reason may quote a field's bytes as they are, line feeds among them, for
// the caller to show as it shows messages. Records are named by their place
// in `records`, from 1, or by `numbers`, their numbers in the file, when some
// are given. The duplicates of a file out of order are found by sorting on
// `helpers`. False, with `err` saying why, when there are too many records
// to write as a list.
bool write_list(std::span<const DataRecord> records, std::size_t trailing_bytes, ParallelJobs& helpers,
                const std::function<void(std::string_view)>& print,
                const std::function<void(std::string_view)>& report, std::string* err,
                std::span<const std::uint64_t> numbers = {});
