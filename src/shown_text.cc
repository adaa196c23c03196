/*
 * Measures and appends escaped text from one width table, so the width counted always matches the
 * characters appended.
 */
#include "shown_text.h"

#include <array>
#include <cstdint>

namespace {

// How wide each byte is shown: printable ASCII as itself, the backslash as
// \\, every other byte as \xNN.
constexpr std::array<std::uint8_t, 256> kShownWidth = [] {
  std::array<std::uint8_t, 256> width{};
  for (std::size_t byte = 0; byte < width.size(); ++byte) {
    width[byte] = byte == '\\' ? 2 : byte >= 0x20 && byte < 0x7f ? 1 : 4;
  }
  return width;
}();

}  // namespace

std::size_t shown_width(std::string_view text) {
  std::size_t width = 0;
  // A plain char may be signed, and byte 0xE9 would then index before the table.
  for (const char c : text) width += kShownWidth[static_cast<unsigned char>(c)];
  return width;
}

void append_shown(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // No width is below 1, so the sums match only when no byte needs an escape.
  if (shown_width(text) == text.size()) {
    out.append(text);
    return;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kShownWidth[byte] == 1) {
      out += c;
    } else if (c == '\\') {
      out.append("\\\\");
    } else {
      // High digit first: a line feed becomes \x0A. No zero ends the array, so its size is passed.
      const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      out.append(escape, sizeof escape);
    }
  }
}
