// The DOS and Windows code pages that old lists and data files hold their
// accented letters in: the character each byte from 0x80 up stands for.
// Bytes below 0x80 are ASCII in all of them.
#pragma once

#include <string>
#include <string_view>

class CodePage {
 public:
  // The code page numbered `number` (437, 850 or 1252); false for one not
  // known here.
  static bool find(unsigned number, CodePage& page);
  // The numbers known, for a message: "437, 850, 1252".
  static std::string_view known_numbers();

  unsigned number() const { return number_; }
  // The character byte `byte` (0x80 and up) stands for; 0 where the code
  // page has none.
  char32_t character(unsigned char byte) const { return table_[byte - 0x80]; }
  // `text` in this code page: each character of its UTF-8 that the code page
  // has as its byte, everything else as it stands.
  std::string encode(std::string_view text) const;

 private:
  unsigned number_ = 0;
  const char32_t* table_ = nullptr;
};
