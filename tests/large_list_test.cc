// One run over a list of ten million values: DROMEL.DAT afterwards holds
// exactly the records it should, sorted and free of duplicates.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "record/data_record.h"
#include "run_tool.h"

namespace dromel_test {
namespace {

constexpr int kHeaders = 100000;
constexpr int kLines = 1250000;
constexpr int kValuesPerLine = 8;
constexpr int kKeys = 40000;
constexpr int kValueRange = 250;  // values 1000 to 1249, so that keys repeat values

TEST(LargeList, TenMillionValuesConvertAndSortInOneRun) {
  Scratch dir;
  // What the data file must hold: for each key and value, whether the newest
  // record of it, the last in the list, lacks the drop mark.
  enum : char { absent, kept, dropped };
  std::vector<char> expected(static_cast<std::size_t>(kKeys) * kValueRange, absent);

  std::mt19937_64 random(10000000);
  std::string list;
  list.reserve(80u << 20);
  char text[64];
  int lines = 0;
  for (int header = 0; header < kHeaders; ++header) {
    const int key = static_cast<int>(random() % kKeys);
    const bool drop = header % 50 == 49;
    std::snprintf(text, sizeof text, "P%05d %s label %d (note)\n", key, drop ? "9999" : "T1",
                  header);
    list += text;
    const int lines_here = (kLines - lines) / (kHeaders - header);
    for (int line = 0; line < lines_here; ++line, ++lines) {
      for (int i = 0; i < kValuesPerLine; ++i) {
        const int value = static_cast<int>(random() % kValueRange);
        // A value that is a whole number of eighths may come in thousands.
        if ((1000 + value) % 125 == 0 && random() % 2) {
          std::snprintf(text, sizeof text, "%c%.3f", i == 0 ? ' ' : '\'', (1000 + value) / 1000.0);
        } else {
          std::snprintf(text, sizeof text, " %d", 1000 + value);
        }
        list += text;
        expected[static_cast<std::size_t>(key) * kValueRange + value] = drop ? dropped : kept;
      }
      list += '\n';
    }
  }
  ASSERT_EQ(lines, kLines);
  dir.write("LIST.TXT", list);
  list = std::string();
  std::uint64_t expected_count = 0;
  for (const char e : expected) expected_count += e == kept;

  RunOptions options;
  options.kept_out = 4096;
  const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n", options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("\rRecords Rewritten -> " + std::to_string(expected_count) + "\r"))
      << run.out.substr(run.out.size() - std::min<std::size_t>(run.out.size(), 200));

  std::ifstream data(dir / "DROMEL.DAT", std::ios::binary);
  ASSERT_TRUE(data);
  std::vector<DataRecord> block(1 << 16);
  DataRecord previous{};
  std::uint64_t count = 0;
  std::uint64_t out_of_order = 0, unexpected = 0;
  while (data) {
    data.read(reinterpret_cast<char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(DataRecord)));
    const auto got = static_cast<std::size_t>(data.gcount());
    ASSERT_EQ(got % sizeof(DataRecord), 0u) << "the data file is off the record grid";
    for (std::size_t i = 0; i < got / sizeof(DataRecord); ++i) {
      const DataRecord& record = block[i];
      if (count > 0 && compare_records(previous, record) >= 0) ++out_of_order;
      // Key "Pnnnnn", value "1vvv.00", tag "T1": one of the records expected.
      const std::string_view key = field_text(record.key);
      const std::string_view value = field_text(record.value);
      const int key_number = key.size() == 6 && key[0] == 'P' ? std::stoi(std::string(key.substr(1))) : -1;
      const int value_number =
          value.size() == 7 && value.ends_with(".00") ? std::stoi(std::string(value.substr(0, 4))) - 1000 : -1;
      if (key_number < 0 || key_number >= kKeys || value_number < 0 || value_number >= kValueRange ||
          field_text(record.tag) != "T1" ||
          expected[static_cast<std::size_t>(key_number) * kValueRange + value_number] != kept) {
        ++unexpected;
      }
      previous = record;
      ++count;
    }
  }
  EXPECT_EQ(count, expected_count);
  EXPECT_EQ(out_of_order, 0u) << "records out of order or duplicated";
  EXPECT_EQ(unexpected, 0u) << "records that should not be there";
}

}  // namespace
}  // namespace dromel_test
