// The records of a run as the sort pass sees them: those the data file had,
// read in place, and those the lists added, kept compactly as the header
// images and the values in hundredths.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/compiler.h"
#include "base/heap_array.h"
#include "record/data_record.h"

// Sets the value field to the text of a value in hundredths, as "%7.2f".
// REQUIRES: cents <= 99999999, the most the field holds.
void set_value_text(std::array<char, 10>& field, std::uint32_t cents);

// The number a value in hundredths stands for. It is exactly the number that
// reading back its text gives, record_number() of a record whose value field
// set_value_text() wrote, so that the sort can order a list's values without
// making their text: both are the double nearest to cents / 100.
inline double cents_number(std::uint32_t cents) { return static_cast<double>(cents) / 100.0; }

// The most records one run holds: the sort numbers them in 32 bits.
inline constexpr std::uint64_t kMaxRunRecords = UINT32_MAX - 1;

// The text that says a run has more records than it holds.
inline std::string too_many_records() {
  return "too many records: a run holds at most " + std::to_string(kMaxRunRecords);
}

// The records a piece of a list makes: for each run of values the record
// image as the header lines left it, and per value which image it belongs to
// and the value in hundredths. A record is its image with the value text.
//
// The images lie one after another in a block of bytes, each its key and
// where its tag and label are: right after it when the header line changed
// them, else where an image before it has them. A list of a key a value
// keeps 17 bytes an image rather than a record's 54, and a list whose every
// header line names its own tag and label finds all of an image in one place.
class ListPart {
 public:
  struct Value {
    std::uint32_t image;  // where its image begins in the block
    std::uint32_t cents;
  };
  HeapArray<Value> values;

  std::size_t size() const { return values.size(); }
  std::size_t image_count() const { return image_count_; }
  // Which image value `i` belongs to; values next to each other with the
  // same image came from one run of value lines under one header.
  std::uint32_t image_index(std::size_t i) const { return values[i].image; }
  // The 13 bytes of the key of value `i`'s image: its text, then zero bytes.
  const char* key_bytes(std::size_t i) const { return bytes_.data() + values[i].image; }
  std::array<char, 13> key_of(std::size_t i) const {
    std::array<char, 13> key;
    std::memcpy(key.data(), key_bytes(i), key.size());
    return key;
  }
  // Whether the images of values `i` and `j` have the same key.
  bool same_key(std::size_t i, std::size_t j) const { return same_key_bytes(key_bytes(i), key_bytes(j)); }
  bool has_drop_mark(std::size_t i) const {
    std::array<char, 5> tag;
    std::memcpy(tag.data(), bytes_.data() + shared_at(values[i].image), tag.size());
    return ::has_drop_mark(tag);
  }
  double number(std::size_t i) const { return cents_number(values[i].cents); }
  DataRecord record(std::size_t i) const {
    DataRecord record;
    make(i, record);
    return record;
  }
  // Makes record `i` in `record`, field by field where it is kept, so that
  // no copy of it is read back while its bytes are still being stored.
  void make(std::size_t i, DataRecord& record) const {
    const char* const image = bytes_.data() + values[i].image;
    const char* const shared = bytes_.data() + shared_at(values[i].image);
    std::memcpy(record.key.data(), image, record.key.size());
    std::memcpy(record.tag.data(), shared, record.tag.size());
    set_value_text(record.value, values[i].cents);
    std::memcpy(record.label.data(), shared + record.tag.size(), record.label.size());
  }
  // Asks for the memory of value `i`, to be read soon; and for its image,
  // which reads the value.
  void prefetch(std::size_t i) const { fetch_ahead(values.data() + i); }
  void prefetch_image(std::size_t i) const {
    const std::size_t image = values[i].image;
    fetch_ahead(bytes_.data() + image);
    fetch_ahead(bytes_.data() + std::min(image + kChangedImageBytes - 1, bytes_.size() - 1));
  }

  // Stores `image` for the values added after it; false when a part could
  // hold no more images. Its value field is not kept.
  bool add_image(const DataRecord& image);
  // Where the image stored last begins, as a value under it holds.
  std::uint32_t last_image() const { return last_image_; }
  // Adds a value under the image stored last; false when a run could hold no
  // more.
  // REQUIRES: an image has been stored.
  bool add_value(std::uint32_t cents) {
    if (values.size() >= kMaxRunRecords) return false;
    values.push_back({last_image_, cents});
    return true;
  }
  // Whether `image` has the fields of the image stored last.
  bool is_last_image(const DataRecord& image) const;
  // Gives the first `count` images every field they lack, empty, from
  // `before`, as the lines before a piece of a list left them.
  // REQUIRES: the images after them have all their fields.
  void fill_in_images(std::size_t count, const DataRecord& before);
  // Room at once for `count` values and `images` images.
  void reserve(std::size_t count, std::size_t images) {
    values.reserve(count);
    bytes_.reserve(images * kChangedImageBytes);
  }
  void clear() {
    values.resize(0);
    bytes_.resize(0);
    image_count_ = 0;
    last_image_ = last_shared_ = 0;
  }
  // Adds the images and values of `other` after those here, where its
  // images begin past these; false, with nothing added, when a part could
  // hold no more images.
  bool append(const ListPart& other);

 private:
  static constexpr std::size_t kKeyBytes = 13;
  static constexpr std::size_t kImageBytes = kKeyBytes + 4;        // the key, and where its tag and label are
  static constexpr std::size_t kSharedBytes = 5 + 26;               // a tag and label
  static constexpr std::size_t kChangedImageBytes = kImageBytes + kSharedBytes;

  std::uint32_t shared_at(std::size_t image) const {
    std::uint32_t at;
    std::memcpy(&at, bytes_.data() + image + kKeyBytes, sizeof at);
    return at;
  }
  // Where the image after the one at `image` begins.
  std::size_t next_image(std::size_t image) const {
    return shared_at(image) == image + kImageBytes ? image + kChangedImageBytes : image + kImageBytes;
  }

  HeapArray<char> bytes_;
  std::size_t image_count_ = 0;
  std::uint32_t last_image_ = 0, last_shared_ = 0;
};

// The records the lists of a run make, each list's after those of the lists
// before it. They are kept in the parts that the pieces of the lists were
// converted into, each where it was made, so that joining the pieces copies
// nothing; a record is found by its number through a table of where the
// parts begin.
class ListRecords {
 public:
  // Where record `i` is: its part and its place there.
  struct Place {
    std::uint32_t part;
    std::uint32_t at;
  };

  std::size_t size() const { return size_; }
  std::span<const ListPart> parts() const { return parts_; }
  // The number of the first record of part `p`.
  std::size_t first_of(std::size_t p) const { return first_[p]; }

  Place place(std::size_t i) const {
    std::uint32_t p = part_at_[i >> kStepBits];
    while (i >= first_[p + 1]) ++p;
    return {p, static_cast<std::uint32_t>(i - first_[p])};
  }
  bool has_drop_mark(std::size_t i) const {
    const Place at = place(i);
    return parts_[at.part].has_drop_mark(at.at);
  }
  std::array<char, 13> key_of(std::size_t i) const {
    const Place at = place(i);
    return parts_[at.part].key_of(at.at);
  }
  double number(std::size_t i) const {
    const Place at = place(i);
    return parts_[at.part].number(at.at);
  }
  DataRecord record(std::size_t i) const {
    const Place at = place(i);
    return parts_[at.part].record(at.at);
  }
  void make(std::size_t i, DataRecord& record) const {
    const Place at = place(i);
    parts_[at.part].make(at.at, record);
  }
  void prefetch(std::size_t i) const {
    const Place at = place(i);
    parts_[at.part].prefetch(at.at);
  }
  void prefetch_image(std::size_t i) const {
    const Place at = place(i);
    parts_[at.part].prefetch_image(at.at);
  }

  // Adds a part's records after those added before; the part is left empty.
  // A part after a small one is copied onto its end, so that every part but
  // the last holds a table step's worth of records and finding one takes a
  // step or two (unless the small one holds the most images a part can).
  // False, with `err` saying why and nothing added, when the run could hold
  // no more records.
  bool add(ListPart&& part, std::string* err);

 private:
  static constexpr unsigned kStepBits = 12;
  static constexpr std::size_t kStep = std::size_t{1} << kStepBits;

  std::vector<ListPart> parts_;
  std::vector<std::size_t> first_{0};       // per part, then the end of the last
  std::vector<std::uint32_t> part_at_;      // per step of kStep records, the part it starts in
  std::size_t size_ = 0;
};

// Every record of a run in file order: the records the data file had, then
// those the list added.
struct RunRecords {
  std::span<const DataRecord> old;
  const ListRecords* list = nullptr;

  RunRecords() = default;
  template <typename Records>
  explicit RunRecords(const Records& old_records, const ListRecords* added = nullptr)
      : old(std::span<const DataRecord>(old_records)), list(added) {}

  std::size_t size() const { return old.size() + (list != nullptr ? list->size() : 0); }
  bool is_old(std::size_t i) const { return i < old.size(); }
  // An old record as it stands; a list's record as it is made.
  DataRecord operator[](std::size_t i) const {
    return is_old(i) ? old[i] : list->record(i - old.size());
  }
  // The same, made in `record`.
  void make(std::size_t i, DataRecord& record) const {
    if (is_old(i)) {
      record = old[i];
    } else {
      list->make(i - old.size(), record);
    }
  }
  // The number of the record's value field, without making a list record's text.
  double number(std::size_t i) const {
    return is_old(i) ? record_number(old[i]) : list->number(i - old.size());
  }
  bool has_drop_mark(std::size_t i) const {
    return is_old(i) ? ::has_drop_mark(old[i]) : list->has_drop_mark(i - old.size());
  }
  // Asks for the memory record `i` is made from, to be read soon.
  void prefetch(std::size_t i) const {
    if (is_old(i)) {
      fetch_ahead(old.data() + i);
      fetch_ahead(reinterpret_cast<const char*>(old.data() + i) + sizeof(DataRecord) - 1);
    } else {
      list->prefetch(i - old.size());
    }
  }
};
