#include "list/text_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr std::size_t kBlock = 1 << 20;

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// What a UTF-16 list's text holds where its units are no UTF-16: a
// surrogate without its other half as the three bytes UTF-8 would give it,
// which no valid UTF-8 has, and an odd byte at the end of the file as a byte
// 0xFF, which no UTF-8 has at all.
constexpr char kOddByte = '\xFF';

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes `c` as UTF-8; a lone surrogate too, in the same form.
std::size_t put_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | c >> 6);
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | c >> 12);
    out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | c >> 18);
  out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

std::string utf16_fault(std::string_view line) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (line[at] == kOddByte) return "not UTF-16: an odd byte at the end of the list";
    if (byte == 0xED && at + 2 < line.size() && (static_cast<unsigned char>(line[at + 1]) & 0xE0) == 0xA0) {
      const auto unit = static_cast<unsigned>(0xD000 | (line[at + 1] & 0x3F) << 6 | (line[at + 2] & 0x3F));
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string reason = "not UTF-16: surrogate ";
      for (int shift = 12; shift >= 0; shift -= 4) reason += kHex[unit >> shift & 0xF];
      return reason + (unit < 0xDC00 ? " without the low surrogate after it"
                                     : " without the high surrogate before it");
    }
  }
  return {};
}

TextReader::TextReader(const os::File& file, std::string_view read_ahead)
    : file_(file), read_ahead_(!read_ahead.empty()) {
  if (read_ahead.empty()) return;
  // Text someone else read already is the list's bytes as they stand.
  encoding_ = Encoding::bytes;
  if (read_ahead.starts_with(kUtf8Mark)) read_ahead.remove_prefix(kUtf8Mark.size());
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
  error_ = read_text(buffer_.data() + end_, buffer_.size() - end_, got);
  if (error_ != 0 || got == 0) {
    ended_ = true;
    return;
  }
  take(got);
}

os::Error TextReader::read_text(char* into, std::size_t room, std::size_t& got) {
  got = 0;
  if (encoding_ == Encoding::unknown) {
    // The first bytes, enough to tell a byte order mark; a pipe may give
    // them one at a time.
    std::size_t have = 0;
    for (;;) {
      std::size_t more;
      if (const os::Error error = os::read_some(file_, {into + have, room - have}, more)) return error;
      have += more;
      const std::string_view start(into, have);
      const bool may_be_mark = more > 0 && have < kUtf8Mark.size() &&
                               (kUtf8Mark.starts_with(start) || kUtf16LeMark.starts_with(start) ||
                                kUtf16BeMark.starts_with(start));
      if (!may_be_mark || start == kUtf16LeMark || start == kUtf16BeMark) break;
    }
    const std::string_view start(into, have);
    if (start.starts_with(kUtf16LeMark) || start.starts_with(kUtf16BeMark)) {
      encoding_ = start.starts_with(kUtf16LeMark) ? Encoding::utf16le : Encoding::utf16be;
      raw_.assign(into + kUtf16LeMark.size(), into + have);
    } else {
      encoding_ = Encoding::bytes;
      got = have;
      if (start.starts_with(kUtf8Mark)) {
        got -= kUtf8Mark.size();
        std::memmove(into, into + kUtf8Mark.size(), got);
      }
      if (got > 0 || have == 0) return 0;
    }
  }
  if (encoding_ == Encoding::bytes) return os::read_some(file_, {into, room}, got);

  for (;;) {
    got = decode_utf16(into, room);
    if (got > 0 || raw_ended_) return 0;
    // What is left is part of a unit or of a pair: keep it at the front and
    // read on after it, as many bytes as their text would fill `room`.
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_begin_));
    raw_begin_ = 0;
    const std::size_t before = raw_.size();
    raw_.resize(before + std::max<std::size_t>(4, room / 3 * 2));
    std::size_t more;
    const os::Error error = os::read_some(file_, {raw_.data() + before, raw_.size() - before}, more);
    raw_.resize(before + more);
    if (error != 0) return error;
    raw_ended_ = more == 0;
  }
}

std::size_t TextReader::decode_utf16(char* into, std::size_t room) {
  const bool big_endian = encoding_ == Encoding::utf16be;
  auto unit_at = [&](std::size_t at) {
    const auto first = static_cast<unsigned char>(raw_[at]), second = static_cast<unsigned char>(raw_[at + 1]);
    return static_cast<char32_t>(big_endian ? first << 8 | second : second << 8 | first);
  };
  std::size_t written = 0;
  // Each unit gives at most three bytes, and a pair of them four.
  while (room - written >= 4 && raw_.size() - raw_begin_ >= 2) {
    const char32_t unit = unit_at(raw_begin_);
    if (is_high_surrogate(unit)) {
      if (raw_.size() - raw_begin_ < 4 && !raw_ended_) break;  // its pair may follow
      if (raw_.size() - raw_begin_ >= 4 && is_low_surrogate(unit_at(raw_begin_ + 2))) {
        const char32_t c = 0x10000 + ((unit - 0xD800) << 10) + (unit_at(raw_begin_ + 2) - 0xDC00);
        written += put_utf8(c, into + written);
        raw_begin_ += 4;
        continue;
      }
    }
    written += put_utf8(unit, into + written);
    raw_begin_ += 2;
  }
  if (raw_ended_ && raw_.size() - raw_begin_ == 1 && room > written) {
    into[written++] = kOddByte;
    ++raw_begin_;
  }
  return written;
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
    error_ = read_text(piece.data() + before, size, got);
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
