#include "console.h"

#include <algorithm>
#include <charconv>

#include "c_locale.h"
#include "shown_text.h"

namespace {

constexpr std::size_t kInputBlock = 4096;
// On a terminal, progress lines are shown at most this often.
constexpr auto kTerminalInterval = std::chrono::milliseconds(100);

}  // namespace

Console::Console(os::NativeHandle in, os::NativeHandle out, os::NativeHandle err,
                 std::string_view program)
    : in_stream_(in),
      out_stream_(out),
      err_stream_(err),
      program_(program),
      terminal_(os::is_terminal(out)),
      out_(std::make_unique_for_overwrite<char[]>(kOutputBlock)) {}

Console::~Console() { flush(); }

void Console::clear_screen() {
  if (!terminal_) return;
  flush();
  if (out_error_ == 0) os::clear_screen(out_stream_);
}

void Console::print_long(std::string_view text) {
  flush();
  if (text.size() > kOutputBlock) return write_out(text);
  print(text);
}

void Console::flush() {
  write_out({out_.get(), out_used_});
  out_used_ = 0;
}

void Console::write_out(std::string_view bytes) {
  if (out_error_ == 0) out_error_ = os::console_write(out_stream_, bytes, as_text_);
}

bool Console::read_more() {
  if (in_ended_) return false;
  in_.resize(kInputBlock);
  std::size_t got = 0;
  const os::Error error = os::console_read(in_stream_, in_, got);
  in_.resize(got);
  in_pos_ = 0;
  in_ended_ = error != 0 || got == 0;
  return !in_ended_;
}

bool Console::read_word(std::string& word) {
  flush();
  word.clear();
  for (;;) {
    if (in_pos_ == in_.size()) {
      if (!read_more()) return word_read_ = !word.empty();
      continue;
    }
    const char c = in_[in_pos_];
    if (is_c_space(c)) {
      if (!word.empty()) return word_read_ = true;  // the space stays for the next word to skip
      ++in_pos_;
    } else {
      word += c;
      ++in_pos_;
    }
  }
}

std::string Console::take_input_after_answers() {
  if (!word_read_) return {};
  for (;;) {
    if (in_pos_ == in_.size()) {
      if (!read_more()) return {};
      continue;
    }
    if (in_[in_pos_++] == '\n') break;
  }
  std::string rest(in_.data() + in_pos_, in_.size() - in_pos_);
  in_pos_ = in_.size();
  in_ended_ = true;
  return rest;
}

void Console::error(std::string_view message) {
  diagnostic(std::string(program_).append(": ").append(message));
}

void Console::diagnostic(std::string_view message) {
  if (terminal_) flush();  // keep the screen in the order things happened
  // Messages carry bytes of lists and file names: shown as the dump shows
  // them, as typed where that is sound, so that none can act on the
  // terminal, and a line feed in a name cannot split the message, which a
  // script reads as one line.
  std::string line;
  append_shown(message, line);
  line += '\n';
  (void)os::console_write(err_stream_, line);
}

ProgressLine::ProgressLine(Console& console, std::string_view text)
    : console_(console), hidden_(!console.shows_progress()) {
  // The text is one of the tool's own, far shorter than the line.
  const std::size_t kept = std::min(text.size(), line_.size() - 32);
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
  if (hidden_) {
    next_ += steps;
    return;
  }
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
  if (hidden_) return;
  if (!console_.is_terminal()) return write_pending();
  if (next_ == 1 || shown_ == next_ - 1) return;
  // The line holds the next value; show the last one counted, then put the
  // next one back for a step that may follow.
  set_number(next_ - 1);
  show();
  shown_ = next_ - 1;
  set_number(next_);
}
