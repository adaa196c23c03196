// Character classes as the C locale has them, which the list's format, the
// console's words and the numbers in value fields are all defined in. Bytes
// from 0x80 up belong to none of them.
#pragma once

inline bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_c_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_c_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_c_digit(c);
}
