#include "base/console.h"

#include <utility>

#include "base/c_locale.h"
#include "base/shown_text.h"

namespace {

constexpr std::size_t kInputBlock = 4096;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // U+FEFF in UTF-8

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

void Console::print_help(std::string_view text) {
  constexpr std::string_view kWord = "terminal";
  for (std::size_t at = 0;;) {
    const std::size_t word = text.find(kWord, at);
    print(text.substr(at, word - at));
    if (word == std::string_view::npos) return;
    print(os::screen_word());
    at = word + kWord.size();
  }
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
      if (!read_more()) {
        word.append(kByteOrderMark.substr(0, std::exchange(mark_bytes_, 0)));
        return word_read_ = !word.empty();
      }
      continue;
    }
    const char c = in_[in_pos_];
    // Notepad opens a file saved as UTF-8 with a byte order mark, which is
    // no part of the first answer. Bytes that only start one are the
    // answer's own; the mark may come in more than one read.
    if (!past_mark_) {
      if (c == kByteOrderMark[mark_bytes_]) {
        ++in_pos_;
        if (++mark_bytes_ == kByteOrderMark.size()) {
          past_mark_ = true;
          mark_bytes_ = 0;
        }
        continue;
      }
      past_mark_ = true;
      word.append(kByteOrderMark.substr(0, std::exchange(mark_bytes_, 0)));
    }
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

bool console_is_file(const char* path, std::string_view what, Console& console) {
  os::FileInfo file;
  if (os::path_info(path, file) != 0 || !file.regular) return false;
  bool output_is_file = false, error_is_file = false;
  for (const auto& [stream, is_file] :
       {std::pair{os::Stream::output, &output_is_file}, std::pair{os::Stream::error, &error_is_file}}) {
    os::FileInfo info;
    *is_file = os::stream_info(stream, info) == 0 && info.regular && info.id == file.id;
  }
  if (!output_is_file && !error_is_file) return false;
  const std::string message = std::string(output_is_file ? "standard output: " : "standard error: ").append(what);
  if (!error_is_file) {
    console.error(message);
  } else if (!output_is_file) {
    Console(os::standard_stream(os::Stream::input), os::standard_stream(os::Stream::output),
            os::standard_stream(os::Stream::output), console.program())
        .error(message);
  }
  return true;
}
