// Reads a list file the way DOS text mode did: every carriage return is
// dropped, a Ctrl-Z byte ends the file, a line feed ends a line and a last
// line without one still counts. Lines may have any length.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "os.h"

class TextReader {
 public:
  explicit TextReader(const os::File& file) : file_(file) {}

  // The next line without its line feed, cut at a zero byte, since that ends
  // the text of a line. False at the end of the file or on a read error
  // (then `error()` is the errno value). The view lives until the next call.
  bool next_line(std::string_view& line);

  int error() const { return error_; }
  // Number of the line last returned, counting from 1.
  std::uint64_t line_number() const { return line_number_; }

 private:
  // Reads the next block after the unread text.
  void fill();

  const os::File& file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unread text in `buffer_`
  std::size_t scanned_ = 0;          // bytes after `begin_` known to hold no line feed
  bool ended_ = false;
  int error_ = 0;
  std::uint64_t line_number_ = 0;
};
