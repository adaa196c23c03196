// The self-overwriting progress line of the console, with the counting that
// keeps it cheap: lines written in batches or, from 10,000 up, from blocks of
// ready texts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/console.h"

// A running counter on one console line: "TEXT -> N\r", each overwriting the
// last. It starts at 1 and shows its value before counting it. On a
// terminal only a few values a second are shown, but always the first and
// the last.
class ProgressLine {
 public:
  // The longest text the line holds with " -> " and any count: a longer one
  // is cut to this.
  static constexpr std::size_t kLongestText = Console::kShortLine - 4 - 20 - 1;

  ProgressLine(Console& console, std::string_view text);
  ~ProgressLine() { finish(); }

  // Shows the count and counts one more. Off a terminal the lines are
  // written in small batches; nothing else is printed while one is counting.
  void step() {
    if (console_.is_terminal()) return step_on_terminal();
    if (++pending_ == kBatch) write_pending();
  }
  // `steps` steps at once.
  void advance(std::uint64_t steps);
  // Makes sure the last value counted is on the screen.
  void finish();

  std::uint64_t count() const { return next_ - 1 + pending_; }

 private:
  // Counts on in the decimal text itself, so that no number is formatted.
  void count_up() {
    ++next_;
    char* digit = line_.data() + length_ - 2;  // the last digit, before "\r"
    while (*digit == '9') {
      *digit = '0';
      if (digit == line_.data() + digits_at_) return set_number(next_);
      --digit;
    }
    ++*digit;
  }
  void step_on_terminal();
  void write_pending();
  // Writes the pending lines up to the end of the block that holds the
  // next value. REQUIRES: that value has more than kBlockDigits digits.
  void write_from_block();
  void set_number(std::uint64_t number);
  void show();

  static constexpr std::uint64_t kBatch = 64;
  // Values from 10000 up are written from blocks of 10000 lines that differ
  // only in their last four digits.
  static constexpr std::size_t kBlockDigits = 4;
  static constexpr std::uint64_t kBlockLines = 10'000;  // ten to the power kBlockDigits

  Console& console_;
  std::array<char, Console::kShortLine> line_;  // "TEXT -> ", the digits of `next_`, "\r"
  std::size_t digits_at_ = 0, length_ = 0;
  std::uint64_t next_ = 1;
  std::uint64_t pending_ = 0;  // steps counted but not yet written
  // The last block of lines written from: those of the values that share
  // all their digits but the last four, "0000" to "9999". The next block
  // differs from it in the digits before those four alone, mostly just one.
  std::string block_;
  std::uint64_t shown_ = 0;
  std::chrono::steady_clock::time_point last_shown_{};
};
