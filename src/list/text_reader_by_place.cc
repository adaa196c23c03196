// Reading a plain list file by the place of its pieces in it, concurrently
// on several threads, where text_reader.cc reads it in turn.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "list/text_reader.h"

std::uint64_t TextReader::pieces_by_place(std::size_t size) const {
  os::FileInfo info;
  if (!by_place_ || read_ahead_ || size == 0 || os::file_info(file_, info) != 0 || !info.regular) return 0;
  // UTF-16 is decoded in turn: its line feeds are not the bytes 0x0A a
  // piece is cut at. Its mark is looked for once.
  if (!utf16_looked_for_) {
    char mark[2];
    std::size_t got = 0;
    utf16_mark_ = os::read_at(file_, 0, mark, got) == 0 && got == 2 &&
                  ((mark[0] == '\xFF' && mark[1] == '\xFE') || (mark[0] == '\xFE' && mark[1] == '\xFF'));
    utf16_looked_for_ = true;
  }
  if (utf16_mark_) return 0;
  return std::max<std::uint64_t>(1, info.size / size + (info.size % size != 0));
}

os::Error TextReader::read_piece(std::uint64_t number, std::uint64_t count, std::size_t size,
                                 HeapArray<char>& piece, bool& ends_text) const {
  ends_text = false;
  piece.resize(0);
  // Where in the file `piece` starts: at first the byte before the piece's
  // own first byte, since a line feed there means a line begins right at
  // the piece; then its first line.
  std::uint64_t from = number == 0 ? 0 : number * size - 1;
  os::Error error = 0;
  // Reads at least `want` more bytes unless the file ends first; false at
  // its end or on a failure.
  auto read_more = [&](std::size_t want) {
    const std::size_t before = piece.size();
    if (before + want > piece.capacity()) {
      piece.reserve(std::max(before + want, piece.capacity() + piece.capacity() / 2));
    }
    std::size_t done = 0;
    while (done < want) {
      piece.extend(want - done);
      std::size_t got = 0;
      error = os::read_at(file_, from + before + done, {piece.data() + before + done, want - done}, got);
      piece.resize(before + done + got);
      if (error != 0 || got == 0) return false;
      done += got;
    }
    return true;
  };
  // The first line feed from `at` up to `limit`, reading on as far as
  // needed; kNone if there is none before `limit` or the end of the file.
  // With `or_end`, a Ctrl-Z is found as well; and the reading stops, with
  // kNone, past a Ctrl-Z another piece found, since whatever this piece
  // holds from there on is after the text and never used.
  constexpr std::size_t kNone = SIZE_MAX;
  auto line_feed = [&](std::size_t at, std::size_t limit, bool or_end) {
    // A line usually ends soon; a long one is read in ever larger blocks.
    bool more = true;
    for (std::size_t block = 1 << 12;; block *= 2) {
      const std::size_t stop = std::min(piece.size(), limit);
      if (at < stop) {
        const char* const text = piece.data();
        const void* feed = std::memchr(text + at, '\n', stop - at);
        if (or_end) {
          const std::size_t before =
              feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) : stop;
          if (const void* end = std::memchr(text + at, kEndOfFile, before - at)) feed = end;
        }
        if (feed != nullptr) return static_cast<std::size_t>(static_cast<const char*>(feed) - text);
        at = stop;
      }
      if (at == limit || !more) return kNone;
      if (or_end && from + at > text_end_.load(std::memory_order_relaxed)) return kNone;
      more = read_more(std::min(block, limit - at));
    }
  };

  const bool last = number + 1 == count;
  // Where the next piece begins to look for its first line, in `piece`.
  std::size_t next_from = last ? kNone : static_cast<std::size_t>((number + 1) * size - 1 - from);
  if (number > 0) {
    const std::size_t feed = line_feed(0, next_from, false);
    if (error != 0) return error;
    // No line feed before the next piece's place: no line begins in this
    // one, the line going on through it began before it.
    if (feed == kNone) {
      piece.resize(0);
      return 0;
    }
    // The piece starts with its first line; only what was read of it so
    // far, usually a few KiB, is moved to the front.
    const std::size_t begin = feed + 1;
    std::memmove(piece.data(), piece.data() + begin, piece.size() - begin);
    piece.resize(piece.size() - begin);
    from += begin;
    if (!last) next_from -= begin;
  }
  // Nothing after a Ctrl-Z is read on for: the piece ends there. `clean`
  // bytes from the start are known to hold none.
  std::size_t end, clean = 0;
  if (last) {
    for (;;) {
      if (clean < piece.size() && std::memchr(piece.data() + clean, kEndOfFile, piece.size() - clean)) break;
      clean = piece.size();
      if (!read_more(std::max(size, piece.size() / 2))) break;
    }
    end = piece.size();
  } else {
    if (piece.size() < next_from && !read_more(next_from - piece.size()) && error != 0) return error;
    const std::size_t own = std::min(piece.size(), next_from);
    if (own > 0 && std::memchr(piece.data(), kEndOfFile, own) != nullptr) {
      end = own;
    } else {
      clean = own;
      const std::size_t feed = line_feed(next_from, kNone, true);
      end = feed == kNone ? piece.size() : feed + 1;
    }
  }
  if (error != 0) return error;
  if (const void* stop = std::memchr(piece.data() + clean, kEndOfFile, end - clean)) {
    end = static_cast<std::size_t>(static_cast<const char*>(stop) - piece.data());
    ends_text = true;
    // The pieces after this one, read concurrently on other threads, stop
    // reading on past it.
    std::uint64_t known = text_end_.load(std::memory_order_relaxed);
    while (from + end < known &&
           !text_end_.compare_exchange_weak(known, from + end, std::memory_order_relaxed)) {
    }
  }
  // A UTF-8 byte order mark at the start of the file is no text of its own.
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
  if (number == 0 && end >= kUtf8Mark.size() && std::string_view(piece.data(), end).starts_with(kUtf8Mark)) {
    end -= kUtf8Mark.size();
    std::memmove(piece.data(), piece.data() + kUtf8Mark.size(), end);
  }
  piece.resize(end);
  return 0;
}
