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

bool ListPart::add_image(const DataRecord& image) {
  if (bytes_.size() > UINT32_MAX - kChangedImageBytes) return false;
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  const char* const shared = bytes_.data() + last_shared_;
  const bool changed = image_count_ == 0 || std::memcmp(shared, image.tag.data(), image.tag.size()) != 0 ||
                       std::memcmp(shared + image.tag.size(), image.label.data(), image.label.size()) != 0;
  if (changed) last_shared_ = at + kImageBytes;
  const std::size_t size = changed ? kChangedImageBytes : kImageBytes;
  if (bytes_.size() + size > bytes_.capacity()) bytes_.reserve(std::max<std::size_t>(1024, bytes_.capacity() / 2 * 3));
  bytes_.extend(size);
  char* const bytes = bytes_.data() + at;
  // The bytes after the key's text are zero, as a header line sets them, so
  // that two keys of the same text are the same bytes.
  const std::string_view key = field_text(image.key);
  std::memset(bytes, 0, kKeyBytes);
  std::memcpy(bytes, key.data(), key.size());
  std::memcpy(bytes + kKeyBytes, &last_shared_, sizeof last_shared_);
  if (changed) {
    std::memcpy(bytes + kImageBytes, image.tag.data(), image.tag.size());
    std::memcpy(bytes + kImageBytes + image.tag.size(), image.label.data(), image.label.size());
  }
  last_image_ = at;
  ++image_count_;
  return true;
}

bool ListPart::is_last_image(const DataRecord& image) const {
  if (image_count_ == 0) return false;
  const char* const shared = bytes_.data() + last_shared_;
  return std::memcmp(bytes_.data() + last_image_, image.key.data(), kKeyBytes) == 0 &&
         std::memcmp(shared, image.tag.data(), image.tag.size()) == 0 &&
         std::memcmp(shared + image.tag.size(), image.label.data(), image.label.size()) == 0;
}

namespace {

// Fills a field of `bytes` from `before` when it is empty.
template <std::size_t N>
void fill_in_field(char* bytes, const std::array<char, N>& before) {
  if (bytes[0] == '\0') std::memcpy(bytes, before.data(), N);
}

}  // namespace

void ListPart::fill_in_images(std::size_t count, const DataRecord& before) {
  // Fields are only ever set, never emptied, so a tag and label with a field
  // still empty are shared only by the first images.
  std::size_t image = 0;
  for (std::size_t i = 0; i < count; ++i, image = next_image(image)) {
    char* const bytes = bytes_.data();
    fill_in_field(bytes + image, before.key);
    fill_in_field(bytes + shared_at(image), before.tag);
    fill_in_field(bytes + shared_at(image) + before.tag.size(), before.label);
  }
}

bool ListPart::append(const ListPart& other) {
  if (other.image_count_ == 0 && other.size() == 0) return true;
  if (bytes_.size() > UINT32_MAX - other.bytes_.size()) return false;
  const auto base = static_cast<std::uint32_t>(bytes_.size());
  const std::size_t value_base = values.size();
  // Room for more than these, as the parts after may join too.
  auto grow = [](auto& array, std::size_t more) {
    if (array.size() + more > array.capacity()) array.reserve(std::max(array.size() + more, array.capacity() / 2 * 3));
    array.extend(more);
  };
  grow(bytes_, other.bytes_.size());
  grow(values, other.values.size());
  std::copy(other.bytes_.begin(), other.bytes_.end(), bytes_.begin() + base);
  // Each image says where its tag and label are, now `base` further on.
  for (std::size_t image = base; image < bytes_.size(); image = next_image(image)) {
    const std::uint32_t shared = other.shared_at(image - base) + base;
    std::memcpy(bytes_.data() + image + kKeyBytes, &shared, sizeof shared);
  }
  for (std::size_t i = 0; i < other.size(); ++i) {
    const Value value = other.values[i];
    values[value_base + i] = {base + value.image, value.cents};
  }
  if (other.image_count_ > 0) {
    last_image_ = base + other.last_image_;
    last_shared_ = base + other.last_shared_;
  }
  image_count_ += other.image_count_;
  return true;
}

bool ListRecords::add(ListPart&& part, std::string* err) {
  auto too_many = [&] {
    *err = too_many_records();
    return false;
  };
  if (part.size() == 0) return true;
  if (part.size() > kMaxRunRecords - size_) return too_many();
  // A part after a small one is copied onto its end, unless that one's
  // images fill the most a part holds. A small part after a larger one
  // begins a part of its own, which those after it join until it is no
  // longer small: joined onto the largest, a list of many small pieces
  // would be one part, which the sort could not cut up among its helpers.
  if (!parts_.empty() && parts_.back().size() < kStep && parts_.back().append(part)) {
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
