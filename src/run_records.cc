#include "run_records.h"

#include <algorithm>
#include <cstring>

void set_value_text(std::array<char, 10>& field, std::uint32_t cents) {
  // Two digits at a time, from the end of the text backwards.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::uint32_t units = cents / 100;
  const std::size_t unit_digits = units >= 100000 ? 6 : units >= 10000 ? 5 : units >= 1000 ? 4
                                : units >= 100    ? 3 : units >= 10    ? 2 : 1;
  const std::size_t length = std::max<std::size_t>(7, unit_digits + 3);
  field.fill(' ');
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(length), field.end(), '\0');
  char* p = field.data() + length;
  std::memcpy(p -= 2, kPairs + 2 * (cents % 100), 2);
  *--p = '.';
  for (; units >= 10; units /= 100) std::memcpy(p -= 2, kPairs + 2 * (units % 100), 2);
  // An odd number of unit digits leaves the first one after the pairs; a
  // value below 1 shows its one digit, "0", the same way.
  if (unit_digits % 2 == 1) *--p = static_cast<char>('0' + units);
}
