// Lists as Windows saves them in UTF-16, for the tests of reading them.
#pragma once

#include <string>
#include <string_view>

namespace dromel_test {

// The UTF-16 of `text` after its byte order mark, a unit for each char16_t
// (ASCII and the BMP, as the tests write them).
inline std::string utf16(std::u16string_view text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

}  // namespace dromel_test
