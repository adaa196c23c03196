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

std::uint32_t ListPart::shared_index(std::size_t image) const {
  std::uint32_t index;
  std::memcpy(&index, keys_[image].shared.data(), sizeof index);
  return index;
}

bool ListPart::add_image(const DataRecord& image) {
  if (keys_.size() >= UINT32_MAX) return false;
  Key key;
  key.key = image.key;
  const Shared shared{image.tag, image.label};
  if (shared_.empty() || !(shared_[shared_.size() - 1] == shared)) shared_.push_back(shared);
  const auto index = static_cast<std::uint32_t>(shared_.size() - 1);
  std::memcpy(key.shared.data(), &index, sizeof index);
  keys_.push_back(key);
  return true;
}

bool ListPart::is_last_image(const DataRecord& image) const {
  if (keys_.empty()) return false;
  const std::size_t last = keys_.size() - 1;
  const Shared& shared = shared_of(last);
  return keys_[last].key == image.key && shared.tag == image.tag && shared.label == image.label;
}

void ListPart::fill_in_images(std::size_t count, const DataRecord& before) {
  // Fields are only ever set, never emptied, so a tag and label with a field
  // still empty are shared only by the first images, and are filled in once.
  std::uint32_t filled = UINT32_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    if (keys_[i].key[0] == '\0') keys_[i].key = before.key;
    const std::uint32_t index = shared_index(i);
    if (index == filled) continue;
    filled = index;
    Shared& shared = shared_[index];
    if (shared.tag[0] == '\0') shared.tag = before.tag;
    if (shared.label[0] == '\0') shared.label = before.label;
  }
}

bool ListPart::append(const ListPart& other) {
  if (keys_.size() > UINT32_MAX - other.keys_.size()) return false;
  const std::size_t key_base = keys_.size(), shared_base = shared_.size(), value_base = values.size();
  keys_.extend(other.keys_.size());
  shared_.extend(other.shared_.size());
  values.extend(other.values.size());
  std::copy(other.shared_.begin(), other.shared_.end(), shared_.begin() + shared_base);
  for (std::size_t i = 0; i < other.keys_.size(); ++i) {
    Key key = other.keys_[i];
    const auto index = static_cast<std::uint32_t>(shared_base + other.shared_index(i));
    std::memcpy(key.shared.data(), &index, sizeof index);
    keys_[key_base + i] = key;
  }
  for (std::size_t i = 0; i < other.size(); ++i) {
    const Value value = other.values[i];
    values[value_base + i] = {static_cast<std::uint32_t>(key_base + value.image), value.cents};
  }
  return true;
}

bool ListRecords::add(ListPart&& part, std::string* err) {
  auto too_many = [&] {
    *err = too_many_records();
    return false;
  };
  if (part.size() == 0) return true;
  if (part.size() > kMaxRunRecords - size_) return too_many();
  if (!parts_.empty() && (parts_.back().size() < kStep || part.size() < kStep)) {
    // A small part, or one after a small part, is copied onto the end of the
    // last one.
    if (!parts_.back().append(part)) return too_many();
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
