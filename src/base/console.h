// The console the tool talks through: answers typed on standard input, the
// dialogue and progress lines on standard output, diagnostics on standard
// error. Standard output is buffered in large blocks; a prompt is flushed
// before its answer is read.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"
#include "os/process.h"

class Console;

// Whether standard output or standard error is the file at `path`, by any
// name (`dromel >> DROMEL.DAT`): what is written there would come back as
// the file's records, and `>` has emptied it already. If so, says so on
// whichever of the two is not that file: "standard output: " or "standard
// error: ", then `what`, through `console`, which writes to both.
bool console_is_file(const char* path, std::string_view what, Console& console);

class Console {
 public:
  // `program` opens every error line.
  explicit Console(std::string_view program = "dromel")
      : Console(os::standard_stream(os::Stream::input), os::standard_stream(os::Stream::output),
                os::standard_stream(os::Stream::error), program) {}
  Console(os::NativeHandle in, os::NativeHandle out, os::NativeHandle err,
          std::string_view program = "dromel");
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Whether standard output is a terminal, where the screen can be cleared
  // and progress lines are thinned out.
  bool is_terminal() const { return terminal_; }
  void clear_screen();
  // From here on standard output gets the bytes printed as they are, not as
  // text: for output whose lines carry their own ends.
  void print_as_bytes() {
    flush();
    as_text_ = false;
  }
  void print(std::string_view text) {
    if (text.size() <= kOutputBlock - out_used_) {
      std::memcpy(out_.get() + out_used_, text.data(), text.size());
      out_used_ += text.size();
    } else {
      print_long(text);
    }
  }
  // Prints `count` copies of the first `length` bytes of a short line's
  // buffer, the digit before its last byte one higher in each copy. Lines
  // like these come one for every record, so they are copied a whole buffer
  // at a time, a fixed size, and never read back once changed.
  static constexpr std::size_t kShortLine = 64;
  void print_counting(const std::array<char, kShortLine>& line, std::size_t length, unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
      if (kShortLine > kOutputBlock - out_used_) flush();
      char* const at = out_.get() + out_used_;
      std::memcpy(at, line.data(), kShortLine);
      at[length - 2] = static_cast<char>(line[length - 2] + k);
      out_used_ += length;
    }
  }
  // Prints a help text, which names the screen "terminal", in this system's
  // word for it (os::screen_word).
  void print_help(std::string_view text);
  void flush();
  // The first failure of a write to standard output, or 0; everything
  // printed after it is dropped.
  os::Error output_error() const { return out_error_; }

  // Reads the next whitespace-delimited word, skipping white space and empty
  // lines before it, and a UTF-8 byte order mark at the start of the input.
  // False at the end of input before any word.
  bool read_word(std::string& word);
  // What standard input holds after the line of the last word read, as far
  // as the console has read it ahead, for a reader of standard input to go
  // on from; the rest of that line is dropped, as it is after every answer.
  // Empty when no word was read. The console reads nothing more afterwards.
  std::string take_input_after_answers();

  // Writes the program's name, ": " and the message as one line on standard error.
  void error(std::string_view message);
  const std::string& program() const { return program_; }
  // Writes the message as one line on standard error, shown as text from
  // outside the tool is shown (shown_text.h): a line feed or a control byte
  // in it as \xNN.
  void diagnostic(std::string_view message);

 private:
  static constexpr std::size_t kOutputBlock = 1 << 16;

  void print_long(std::string_view text);
  void write_out(std::string_view bytes);
  // Reads the next block of standard input; false at its end.
  bool read_more();

  os::NativeHandle in_stream_, out_stream_, err_stream_;
  std::string program_;
  bool terminal_;
  bool as_text_ = true;
  os::Error out_error_ = 0;  // once a write fails, the rest is dropped
  std::unique_ptr<char[]> out_;
  std::size_t out_used_ = 0;
  std::vector<char> in_;
  std::size_t in_pos_ = 0;
  bool in_ended_ = false;
  bool word_read_ = false;
  bool past_mark_ = false;     // the input's first bytes are known to be a byte order mark or not
  std::size_t mark_bytes_ = 0;  // of the mark read so far, at the input's start
};
