// The value text of a number token worked out the plain way, to hold the
// tool's own arithmetic against: the C library's decimal conversion, single
// precision, and the rounding done on the number's decimal digits.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dromel_test {

// The token's text as a value field holds it, or "rejected" when it does not
// fit. The decimal text to double with strtod (so no hexadecimal token), to
// single precision, times 1000 in single precision below 1000; then every
// decimal digit of that number, rounded to two decimals by the third alone,
// so that an exact half rounds up; right-aligned to at least 7 characters.
inline std::string reference_value_text(const std::string& token) {
  float value = static_cast<float>(std::strtod(token.c_str(), nullptr));
  if (value < 1000.0f) value = value * 1000.0f;
  if (std::isinf(value)) return "rejected";
  // 160 decimals hold every digit of any float, so nothing is rounded here.
  char exact[256];
  std::snprintf(exact, sizeof exact, "%.160f", static_cast<double>(value));
  std::string text(exact, std::strchr(exact, '.') + 3);
  bool carry = exact[text.size()] >= '5';
  for (std::size_t i = text.size(); carry && i-- > 0;) {
    if (text[i] == '.') continue;
    carry = text[i] == '9';
    text[i] = carry ? '0' : static_cast<char>(text[i] + 1);
  }
  if (carry) text.insert(0, "1");
  if (text.size() < 7) text.insert(0, 7 - text.size(), ' ');
  return text.size() > 9 ? "rejected" : text;
}

}  // namespace dromel_test
