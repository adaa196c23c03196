// Finding the records of a key by halving the data file: on random sorted
// files, exactly the records that reading every one of them finds, for keys
// present and absent; and a file out of order found out where the lookup
// reads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dump/data_file_view.h"
#include "dump/key_lookup.h"
#include "run_tool.h"

namespace {

using dromel_test::record_image;
using dromel_test::Scratch;

std::vector<DataRecord> records_of(std::string_view bytes) {
  std::vector<DataRecord> records(bytes.size() / kRecordSize);
  std::memcpy(records.data(), bytes.data(), records.size() * kRecordSize);
  return records;
}

std::string bytes_of(std::span<const DataRecord> records) {
  return {reinterpret_cast<const char*>(records.data()), records.size() * kRecordSize};
}

struct Lookup {
  NumberedRecords found;
  Disorder disorder;
};

Lookup look_up(const Scratch& dir, std::string_view file, const std::vector<std::string>& keys) {
  dir.write("DROMEL.DAT", file);
  os::File handle;
  os::FileInfo info;
  std::string err;
  EXPECT_TRUE(open_data_file_to_read((dir / "DROMEL.DAT").c_str(), handle, info, &err)) << err;
  Lookup lookup;
  EXPECT_TRUE(find_key_records(handle, info.size / kRecordSize, keys, lookup.found, lookup.disorder, &err))
      << err;
  return lookup;
}

void expect_same(const NumberedRecords& a, const NumberedRecords& b) {
  EXPECT_EQ(a.numbers, b.numbers);
  EXPECT_EQ(bytes_of(a.records), bytes_of(b.records));
}

// A sorted file of random keys, a few of them with many records, and keys
// to look up: some of its own, their prefixes and extensions, and keys that
// sort before and after all of them.
TEST(FindKeyRecords, FindsWhatReadingEveryRecordFindsInRandomSortedFiles) {
  Scratch dir;
  std::mt19937_64 random(54);
  auto below = [&](std::uint64_t n) { return random() % n; };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::size_t keys = 1 + below(round % 10 == 0 ? 2000 : 40);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < keys; ++k) {
      std::string key;
      const std::size_t length = below(13);
      for (std::size_t c = 0; c < length; ++c) key += static_cast<char>(below(4) == 0 ? 1 + below(255) : 'A' + below(4));
      key = key.substr(0, key.find('\0'));
      names.push_back(key);
    }
    std::vector<DataRecord> records;
    for (const std::string& key : names) {
      const std::size_t values = below(8) == 0 ? 1 + below(600) : 1 + below(4);
      for (std::size_t v = 0; v < values; ++v) {
        records.push_back(records_of(record_image(key, "T", std::to_string(below(1000000)) + ".00", "L"))[0]);
      }
    }
    std::sort(records.begin(), records.end(),
              [](const DataRecord& a, const DataRecord& b) { return compare_records(a, b) < 0; });
    records.erase(std::unique(records.begin(), records.end(),
                              [](const DataRecord& a, const DataRecord& b) { return compare_records(a, b) == 0; }),
                  records.end());

    std::vector<std::string> wanted;
    for (int w = 0; w < 1 + static_cast<int>(below(3)); ++w) {
      std::string key = names[below(names.size())];
      switch (below(6)) {
        case 0:
          key = key.substr(0, key.size() / 2);
          break;
        case 1:
          key += "A";
          break;
        case 2:
          key = below(2) == 0 ? "" : "\xff\xff";
          break;
        case 3:
          key = std::string(13, 'A');  // longer than any key
          break;
        default:
          break;
      }
      wanted.push_back(key);
    }
    if (below(5) == 0) wanted.push_back(wanted.front());  // a key given twice

    const std::string file = bytes_of(records) + (below(4) == 0 ? std::string(below(54), 'x') : "");
    const Lookup lookup = look_up(dir, file, wanted);
    EXPECT_FALSE(lookup.disorder);
    expect_same(lookup.found, filter_by_key(records, wanted));
  }
}

TEST(FindKeyRecords, FindsAFileOutOfOrderWhereItReadsIt) {
  const std::string a1 = record_image("A", "T", "1000.00", ""), a2 = record_image("A", "T", "2000.00", "");
  const std::string b1 = record_image("B", "T", "1000.00", ""), b2 = record_image("B", "T", "2000.00", "");
  const std::string c1 = record_image("C", "T", "1000.00", "");
  const struct {
    const char* what;
    std::string file;
    std::string key;
    std::uint64_t earlier, later;  // the records named, 0 when none
  } cases[] = {
      {"a sorted file", a1 + a2 + b1 + b2 + c1, "B", 0, 0},
      {"two keys swapped where the halving looks", a1 + c1 + b1 + b2 + a2, "B", 2, 3},
      {"values of the key out of order", a1 + b2 + b1 + c1, "B", 2, 3},
      {"the record before the key's sorts after it", c1 + b1 + b2, "B", 1, 2},
      {"the record after the key's sorts before it", b1 + a1, "B", 1, 2},
      {"a duplicate is not out of order", a1 + b1 + b1 + c1, "B", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    const Lookup lookup = look_up(dir, c.file, {c.key});
    EXPECT_EQ(lookup.disorder.earlier, c.earlier);
    EXPECT_EQ(lookup.disorder.later, c.later);
  }
}

// What is not read is not checked: a file whose disorder lies elsewhere
// looks sorted, and only the key's records where the halving leads are found.
TEST(FindKeyRecords, SeesNoDisorderInRecordsItDoesNotRead) {
  std::string file;
  for (char key = 'A'; key <= 'P'; ++key) file += record_image(std::string(1, key), "T", "1000.00", "");
  file.replace(54, 54, record_image("H", "T", "5000.00", ""));  // "H" again, second, where no halving for "H" looks
  Scratch dir;
  const Lookup lookup = look_up(dir, file, {"H"});
  EXPECT_FALSE(lookup.disorder);
  EXPECT_EQ(lookup.found.numbers, std::vector<std::uint64_t>{8});
  EXPECT_EQ(filter_by_key(records_of(file), std::vector<std::string>{"H"}).numbers, (std::vector<std::uint64_t>{2, 8}));
}

}  // namespace
