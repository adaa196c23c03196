#include "record/run_records.h"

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

bool ListRecords::add(ListPart&& part, std::string* err) {
  auto too_many = [&] {
    *err = too_many_records();
    return false;
  };
  if (part.size() == 0) return true;
  if (part.size() > kMaxRunRecords - size_) return too_many();
  if (!parts_.empty() && (parts_.back().size() < kStep || part.size() < kStep)) {
    if (parts_.back().images.size() > UINT32_MAX - part.images.size()) return too_many();
    join_to_last(part);
    first_.back() += part.size();
  } else {
    parts_.push_back(std::move(part));
    first_.push_back(first_.back() + parts_.back().size());
  }
  size_ = first_.back();
  // The steps that start among the new records start in the last part.
  while (part_at_.size() << kStepBits < size_) part_at_.push_back(static_cast<std::uint32_t>(parts_.size() - 1));
  part = {};
  return true;
}

void ListRecords::join_to_last(ListPart& part) {
  ListPart& last = parts_.back();
  const std::size_t image_base = last.images.size(), value_base = last.values.size();
  last.images.extend(part.images.size());
  last.values.extend(part.values.size());
  std::copy(part.images.begin(), part.images.end(), last.images.begin() + image_base);
  for (std::size_t i = 0; i < part.size(); ++i) {
    const ListPart::Value value = part.values[i];
    last.values[value_base + i] = {static_cast<std::uint32_t>(image_base + value.image), value.cents};
  }
}
