// Reads a list file the way DOS text mode did: every carriage return is
// dropped, a Ctrl-Z byte ends the file, a line feed ends a line and a last
// line without one still counts. Lines may have any length.
//
// The text is the file's bytes as they stand (a DOS code page, or UTF-8),
// with a UTF-8 byte order mark at its start left out, as editors write one
// there. A file that starts with a UTF-16 byte order mark, of either byte
// order, is read as the same text in UTF-8, and every rule above applies to
// that text. Units that are no UTF-16 come through in a form no UTF-16 text
// decodes to, which utf16_fault() finds in the line that holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/heap_array.h"
#include "os/file.h"

// Drops every carriage return from a piece of text, as reading it does.
void drop_carriage_returns(HeapArray<char>& text);

// Why a line of a list read from UTF-16 is no text: half of a surrogate pair
// without the other, or an odd byte at the end of the file. Empty for a
// sound line. Only for lists that decodes_utf16(): other lists may hold the
// same bytes as text of their own.
std::string utf16_fault(std::string_view line);

class TextReader {
 public:
  // `read_ahead` is the list's first text, read from the file by someone
  // else already; the rest follows from `file`.
  explicit TextReader(const os::File& file, std::string_view read_ahead = {});

  // The next line without its line feed, cut at a zero byte, since that ends
  // the text of a line. False at the end of the file or on a read error
  // (then `error()` is the failure). The view lives until the next call.
  // The tool reads lists in pieces (below); line by line is how the tests
  // read a list as the old format has it, the oracle its pieces are held
  // against.
  bool next_line(std::string_view& line);

  // Instead of lines: the next piece of the list's text, about `size` bytes
  // cut just after a line feed, or the rest of the text. Its carriage
  // returns are still in it, for the caller to drop. False at the end of the
  // file or on a read error. Not to be mixed with next_line().
  bool next_piece(HeapArray<char>& piece, std::size_t size);

  // Lets a plain file be read in pieces by their place in it, concurrently
  // on several threads, instead of in turn. For a file only this reader reads:
  // such reading leaves the file's own place where it was.
  void allow_reading_by_place() { by_place_ = true; }
  // How many pieces of about `size` bytes read_piece() reads the text in,
  // or 0 when it can only be read in turn: reading by place is not allowed,
  // the file is not a plain file, or some of it has been read.
  std::uint64_t pieces_by_place(std::size_t size) const;
  // Reads piece `number` of `count` into `piece`: the lines that begin from
  // byte number * size of the file on, up to the first that begins from
  // (number + 1) * size on; the last piece reads on to the end of the file.
  // Every line is in the one piece it begins in, so that the pieces joined
  // are the file's text, its carriage returns still in it. A Ctrl-Z ends the
  // text: the piece is cut there and `ends_text` is set; the pieces after it
  // are not the text's, and may be cut short. Pieces may be read concurrently
  // on several threads.
  os::Error read_piece(std::uint64_t number, std::uint64_t count, std::size_t size,
                       HeapArray<char>& piece, bool& ends_text) const;

  os::Error error() const { return error_; }
  const os::File& file() const { return file_; }
  // Number of the line next_line() last returned, counting from 1.
  std::uint64_t line_number() const { return line_number_; }

  // Whether the text is decoded from UTF-16, as known once some of it has
  // been read.
  bool decodes_utf16() const { return encoding_ == Encoding::utf16le || encoding_ == Encoding::utf16be; }

 private:
  enum class Encoding { unknown, bytes, utf16le, utf16be };

  // Reads the next text of the list into `into`, up to `room` bytes: at the
  // first read, its byte order mark is looked for; UTF-16 is decoded. `got`
  // is 0 at the end of the file.
  os::Error read_text(char* into, std::size_t room, std::size_t& got);
  // Decodes the UTF-16 read so far into `into`; at the end of the file,
  // also what is left of it. The bytes written.
  std::size_t decode_utf16(char* into, std::size_t room);
  // Reads the next block after the unread text.
  void fill();
  // Takes in `got` bytes just placed after the unread text.
  void take(std::size_t got);

  // The Ctrl-Z that ends a text in DOS text mode.
  static constexpr char kEndOfFile = '\x1a';

  const os::File& file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unread text in `buffer_`
  std::size_t scanned_ = 0;          // bytes after `begin_` known to hold no line feed
  bool ended_ = false;
  bool by_place_ = false;
  bool read_ahead_ = false;  // text was given or read, so reading by place is too late
  // Where the first Ctrl-Z found so far by read_piece() is in the file.
  // Pieces are read concurrently on several threads: the thread that finds a
  // Ctrl-Z lowers this to its place, and the others stop reading on past it.
  // It only saves reading, since no piece after one that ends the text is
  // used, so relaxed order is enough: a thread that sees it late reads more.
  mutable std::atomic<std::uint64_t> text_end_ = UINT64_MAX;
  os::Error error_ = 0;
  std::uint64_t line_number_ = 0;
  Encoding encoding_ = Encoding::unknown;
  // UTF-16 read from the file and not yet decoded: part of a unit or of a
  // surrogate pair, or a block still to decode.
  std::vector<char> raw_;
  std::size_t raw_begin_ = 0;
  bool raw_ended_ = false;  // the file has no more to read
  // Whether the file starts with a UTF-16 mark, once pieces_by_place() has
  // looked.
  mutable bool utf16_looked_for_ = false, utf16_mark_ = false;
};
