#include "list/text_reader.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr std::size_t kBlock = 1 << 20;
}  // namespace

TextReader::TextReader(const os::File& file, std::string_view read_ahead)
    : file_(file), read_ahead_(!read_ahead.empty()) {
  if (read_ahead.empty()) return;
  buffer_.resize(std::max(kBlock, read_ahead.size()));
  read_ahead.copy(buffer_.data(), read_ahead.size());
  take(read_ahead.size());
}

void TextReader::fill() {
  if (ended_) return;
  read_ahead_ = true;
  // Keep the unfinished line at the front and make room after it.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < kBlock) buffer_.resize(std::max(buffer_.size() * 2, end_ + kBlock));

  std::size_t got;
  error_ = os::read_some(file_, {buffer_.data() + end_, buffer_.size() - end_}, got);
  if (error_ != 0 || got == 0) {
    ended_ = true;
    return;
  }
  take(got);
}

void TextReader::take(std::size_t got) {
  char* const fresh = buffer_.data() + end_;
  char* last = fresh + got;
  if (char* stop = static_cast<char*>(std::memchr(fresh, kEndOfFile, got))) {
    last = stop;
    ended_ = true;
  }
  if (std::memchr(fresh, '\r', static_cast<std::size_t>(last - fresh)) != nullptr) {
    last = std::remove(fresh, last, '\r');
  }
  end_ += static_cast<std::size_t>(last - fresh);
}

bool TextReader::next_line(std::string_view& line) {
  for (;;) {
    if (error_ != 0) return false;
    const char* const text = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const char* const feed =
        available > scanned_
            ? static_cast<const char*>(std::memchr(text + scanned_, '\n', available - scanned_))
            : nullptr;
    if (feed == nullptr && !ended_) {
      scanned_ = available;
      fill();
      continue;
    }
    if (feed == nullptr && available == 0) return false;

    const std::size_t length = feed != nullptr ? static_cast<std::size_t>(feed - text) : available;
    begin_ += feed != nullptr ? length + 1 : length;
    scanned_ = 0;
    ++line_number_;
    line = std::string_view(text, length);
    if (const void* zero = std::memchr(text, '\0', length)) {
      line = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - text));
    }
    return true;
  }
}

bool TextReader::next_piece(HeapArray<char>& piece, std::size_t size) {
  read_ahead_ = true;
  // What the last piece left after its last line feed starts this one.
  piece.resize(0);
  if (error_ != 0) return false;
  if (end_ > begin_) {
    piece.extend(end_ - begin_);
    std::memcpy(piece.data(), buffer_.data() + begin_, end_ - begin_);
  }
  begin_ = end_ = 0;
  for (;;) {
    if (ended_) return !piece.empty();
    const std::size_t before = piece.size();
    // A line that goes on for long grows the piece by half at a time.
    if (before + size > piece.capacity()) {
      piece.reserve(std::max(before + size, piece.capacity() + piece.capacity() / 2));
    }
    piece.extend(size);
    std::size_t got;
    error_ = os::read_some(file_, {piece.data() + before, size}, got);
    piece.resize(before + got);
    if (error_ != 0) return false;
    if (got == 0) {
      ended_ = true;
      continue;
    }
    if (const void* stop = std::memchr(piece.data() + before, kEndOfFile, got)) {
      piece.resize(static_cast<std::size_t>(static_cast<const char*>(stop) - piece.data()));
      ended_ = true;
      continue;
    }
    // Cut after the last line feed read; a line still going on reads more.
    std::size_t cut = piece.size();
    while (cut > before && piece[cut - 1] != '\n') --cut;
    if (cut == before) continue;
    const std::size_t rest = piece.size() - cut;
    if (rest > 0) {
      if (buffer_.size() < rest) buffer_.resize(rest);
      std::memcpy(buffer_.data(), piece.data() + cut, rest);
    }
    end_ = rest;
    piece.resize(cut);
    return true;
  }
}

void drop_carriage_returns(HeapArray<char>& text) {
  if (text.empty() || std::memchr(text.data(), '\r', text.size()) == nullptr) return;
  text.resize(static_cast<std::size_t>(std::remove(text.begin(), text.end(), '\r') - text.begin()));
}
