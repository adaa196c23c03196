#include "dromel/progress_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// On a terminal, progress lines are shown at most this often.
constexpr auto kTerminalInterval = std::chrono::milliseconds(100);

}  // namespace

ProgressLine::ProgressLine(Console& console, std::string_view text)
    : console_(console) {
  // Room is left for " -> ", the 20 digits of the largest count and "\r".
  const std::size_t kept = std::min(text.size(), kLongestText);
  text.substr(0, kept).copy(line_.data(), kept);
  std::memcpy(line_.data() + kept, " -> ", 4);
  digits_at_ = kept + 4;
  set_number(1);
}

void ProgressLine::set_number(std::uint64_t number) {
  char* const digits = line_.data() + digits_at_;
  char* const end = std::to_chars(digits, line_.data() + line_.size() - 1, number).ptr;
  *end = '\r';
  length_ = static_cast<std::size_t>(end + 1 - line_.data());
}

void ProgressLine::step_on_terminal() {
  if (next_ == 1 || std::chrono::steady_clock::now() - last_shown_ >= kTerminalInterval) {
    show();
    last_shown_ = std::chrono::steady_clock::now();
  }
  count_up();
}

void ProgressLine::advance(std::uint64_t steps) {
  if (steps == 0) return;
  if (!console_.is_terminal()) {
    pending_ += steps;
    return write_pending();
  }
  step_on_terminal();
  next_ += steps - 1;
  set_number(next_);
}

void ProgressLine::write_pending() {
  while (pending_ > 0) {
    if (length_ - 1 - digits_at_ > kBlockDigits) {
      write_from_block();
      continue;
    }
    // The lines up to the next carry differ only in their last digit.
    char& last_digit = line_[length_ - 2];
    const auto run = static_cast<unsigned>(std::min<std::uint64_t>(pending_, '9' - last_digit + 1));
    console_.print_counting(line_, length_, run);
    pending_ -= run;
    next_ += run - 1;
    last_digit = static_cast<char>(last_digit + run - 1);
    count_up();
  }
}

void ProgressLine::write_from_block() {
  const std::size_t length = length_;
  const std::size_t low_at = length - 1 - kBlockDigits;  // where the last four digits start
  const std::size_t size = kBlockLines * length;
  std::size_t from = digits_at_;  // the first digit the block does not have yet
  if (block_.size() != size) {
    // The first block of this length: the line copied into every place, its
    // last four digits counting up.
    block_.resize(size);
    std::memcpy(block_.data(), line_.data(), length);
    for (std::size_t done = length; done < size; done *= 2) {
      std::memcpy(block_.data() + done, block_.data(), std::min(done, size - done));
    }
    for (std::size_t k = 0; k < kBlockLines; ++k) {
      char* const low = block_.data() + k * length + low_at;
      std::size_t rest = k;
      for (std::size_t d = kBlockDigits; d-- > 0; rest /= 10) low[d] = static_cast<char>('0' + rest % 10);
    }
    from = low_at;
  }
  char* const block = block_.data();
  while (from < low_at && block[from] == line_[from]) ++from;
  // Each digit that changed, mostly just the one before the last four, is
  // written again in every line.
  for (; from < low_at; ++from) {
    const char digit = line_[from];
    for (std::size_t at = from; at < size; at += length) block[at] = digit;
  }
  const std::uint64_t first = next_ % kBlockLines;
  const std::uint64_t lines = std::min(pending_, kBlockLines - first);
  console_.print({block_.data() + first * length, lines * length});
  pending_ -= lines;
  next_ += lines;
  set_number(next_);
}

void ProgressLine::show() {
  console_.print({line_.data(), length_});
  shown_ = next_;
  console_.flush();
}

void ProgressLine::finish() {
  if (!console_.is_terminal()) return write_pending();
  if (next_ == 1 || shown_ == next_ - 1) return;
  // The line holds the next value; show the last one counted, then put the
  // next one back for a step that may follow.
  set_number(next_ - 1);
  show();
  shown_ = next_ - 1;
  set_number(next_);
}
