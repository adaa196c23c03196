#include "base/shown_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace {

struct Range {
  char32_t first, last;
};

bool in(std::span<const Range> ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [c](const Range& range) { return c >= range.first && c <= range.last; });
}

// Characters that act on a terminal or make text look other than it is.
constexpr Range kHidden[] = {
    {0x0080, 0x009F},    // C1 controls
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul fillers
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; left-to-right and right-to-left marks
    {0x2028, 0x202E},    // line and paragraph separators; bidirectional embeddings and overrides
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x206F},    // bidirectional isolates; deprecated format characters
    {0x3164, 0x3164},    // Hangul filler
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFEFF, 0xFEFF},    // zero-width no-break space, the byte-order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0xE0000, 0xE007F},  // tags
};

// Marks that terminals put on the character before them: no column.
constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},
    {0x302A, 0x302D}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// East Asian wide characters and emoji: two columns.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// A byte that is always shown as itself, whatever stands around it.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (std::size_t byte = 0x20; byte < 0x7f; ++byte) plain[byte] = byte != '\\';
  return plain;
}();

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The bytes from one place of a text that are shown together: one
// character, or one byte that is not part of any.
struct Unit {
  std::size_t length;      // bytes
  bool escaped;            // each byte shown as \xNN
  std::size_t width = 0;   // columns, when not escaped
  bool no_utf8 = false;    // a byte from 0x80 up that is not part of valid UTF-8
};

Unit unit_at(std::string_view text, std::size_t at) {
  constexpr Unit kEscapedByte{1, true};
  constexpr Unit kNoUtf8{1, true, 0, true};
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    if (byte < 0x20 || byte == 0x7f) return kEscapedByte;
    // A backslash before what reads as an escape would make the two alike.
    if (byte == '\\' && at + 3 < text.size() && text[at + 1] == 'x' && is_hex_digit(text[at + 2]) &&
        is_hex_digit(text[at + 3])) {
      return kEscapedByte;
    }
    return {1, false, 1};
  }

  std::size_t length;
  char32_t c;
  if (byte >= 0xc2 && byte <= 0xdf) {
    length = 2;
    c = byte & 0x1f;
  } else if (byte >= 0xe0 && byte <= 0xef) {
    length = 3;
    c = byte & 0x0f;
  } else if (byte >= 0xf0 && byte <= 0xf4) {
    length = 4;
    c = byte & 0x07;
  } else {
    return kNoUtf8;  // a continuation byte with no lead, or no byte of UTF-8 at all
  }
  if (text.size() - at < length) return kNoUtf8;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return kNoUtf8;
    c = c << 6 | (next & 0x3f);
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return kNoUtf8;

  const bool noncharacter = (c & 0xfffe) == 0xfffe;
  if (noncharacter || in(kHidden, c)) return {length, true};
  return {length, false, in(kCombining, c) ? 0u : in(kWide, c) ? 2u : 1u};
}

// The character a byte that is not part of valid UTF-8 is shown as: the one
// it stands for in `code_page`, unless that one is shown as \xNN; else 0.
char32_t code_page_character(unsigned char byte, const CodePage* code_page) {
  if (code_page == nullptr) return 0;
  const char32_t c = code_page->character(byte);
  return c < 0x20 || in(kHidden, c) ? 0 : c;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    // Code pages have nothing beyond the Basic Multilingual Plane.
    out += static_cast<char>(0xe0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

bool all_plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
}

}  // namespace

std::size_t shown_width(std::string_view text, const CodePage* code_page) {
  if (all_plain(text)) return text.size();
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Unit unit = unit_at(text, at);
    if (unit.no_utf8 && code_page_character(static_cast<unsigned char>(text[at]), code_page) != 0) {
      width += 1;  // every character of a code page is one column wide
    } else {
      width += unit.escaped ? 4 * unit.length : unit.width;
    }
    at += unit.length;
  }
  return width;
}

void append_shown(std::string_view text, std::string& out, const CodePage* code_page) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (all_plain(text)) {
    out.append(text);
    return;
  }
  for (std::size_t at = 0; at < text.size();) {
    const Unit unit = unit_at(text, at);
    const char32_t from_code_page =
        unit.no_utf8 ? code_page_character(static_cast<unsigned char>(text[at]), code_page) : 0;
    if (from_code_page != 0) {
      append_utf8(from_code_page, out);
    } else if (!unit.escaped) {
      out.append(text.substr(at, unit.length));
    } else {
      for (std::size_t i = at; i < at + unit.length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
    at += unit.length;
  }
}

void append_in_utf8(std::string_view text, const CodePage& code_page, std::string& out) {
  for (std::size_t at = 0; at < text.size();) {
    const Unit unit = unit_at(text, at);
    const char32_t c = unit.no_utf8 ? code_page.character(static_cast<unsigned char>(text[at])) : 0;
    if (c != 0) {
      append_utf8(c, out);
    } else {
      out.append(text.substr(at, unit.length));
    }
    at += unit.length;
  }
}
