// The records of a run: a list's values in hundredths read as the texts they
// stand for, and its records made from their header images.
#include "record/run_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string value_text(std::uint32_t cents) {
  std::array<char, 10> field;
  field.fill('#');
  set_value_text(field, cents);
  const std::string_view text = field_text(field);
  for (std::size_t i = text.size(); i < field.size(); ++i) {
    if (field[i] != '\0') return "byte " + std::to_string(i) + " after the text is not cleared";
  }
  return std::string(text);
}

TEST(ValueText, FixedPointWithTwoDecimalsAtLeastSevenWide) {
  struct Case {
    std::uint32_t cents;
    const char* text;
  };
  const Case cases[] = {
      {0, "   0.00"},          {5, "   0.05"},         {99, "   0.99"},
      {100, "   1.00"},        {1000, "  10.00"},      {350000, "3500.00"},
      {50000, " 500.00"},      {1407500, "14075.00"},  {10000000, "100000.00"},
      {12345678, "123456.78"}, {99999999, "999999.99"}, {999999, "9999.99"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_text(c.cents), c.text) << c.cents;
}

// The sort orders a list's values by cents_number() without making their
// texts; the file holds the texts. The two must be the same number, bit for
// bit, or the order of the file would not be the order of its records.
TEST(CentsNumber, IsWhatReadingTheValueTextGives) {
  DataRecord record{};
  auto check = [&](std::uint32_t cents) {
    set_value_text(record.value, cents);
    const double read = record_number(record);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(cents_number(cents)), std::bit_cast<std::uint64_t>(read))
        << cents << " cents, text \"" << field_text(record.value) << "\"";
  };
  for (std::uint32_t cents = 0; cents < 2'000'000; ++cents) check(cents);
  // Around every power of ten, where the text grows by a digit, and at the top.
  for (std::uint32_t power = 10; power <= 100'000'000; power *= 10) {
    for (std::uint32_t cents = power - 1000; cents <= power + 1000 && cents <= 99'999'999; ++cents) {
      check(cents);
    }
  }
  std::mt19937 random(1313);
  for (int i = 0; i < 1'000'000; ++i) check(random() % 100'000'000);
}

TEST(ListRecords, ARecordIsItsImageWithTheValueText) {
  ListPart list;
  DataRecord first{}, second{};
  set_field(first.key, "K1");
  set_field(first.tag, "T1");
  set_field(first.label, "First label ");
  second = first;
  set_field(second.key, "K2");
  ASSERT_TRUE(list.add_image(first));
  ASSERT_TRUE(list.add_value(1407500));
  ASSERT_TRUE(list.add_value(704000));
  ASSERT_TRUE(list.add_image(second));
  ASSERT_TRUE(list.add_value(350000));

  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.image_index(0), list.image_index(1));
  EXPECT_NE(list.image_index(1), list.image_index(2));
  EXPECT_EQ(list.image_count(), 2u);
  EXPECT_EQ(list.number(1), 7040.0);
  const DataRecord made = list.record(2);
  EXPECT_EQ(field_text(made.key), "K2");
  EXPECT_EQ(field_text(made.tag), "T1");
  EXPECT_EQ(field_text(made.label), "First label ");
  EXPECT_EQ(field_text(made.value), "3500.00");

  // A data file's records come first in a run, then the list's.
  const DataRecord old[] = {list.record(0)};
  ListRecords lists;
  std::string err;
  ASSERT_TRUE(lists.add(std::move(list), &err)) << err;
  const RunRecords run(old, &lists);
  ASSERT_EQ(run.size(), 4u);
  EXPECT_TRUE(run.is_old(0));
  EXPECT_FALSE(run.is_old(1));
  EXPECT_EQ(run.number(0), 14075.0);
  EXPECT_EQ(run.number(3), 3500.0);
  EXPECT_EQ(field_text(run[2].value), "7040.00");
}

TEST(ListRecords, FindsEveryRecordWhereverItsPartBegins) {
  // Parts of every size, small ones copied onto the one before, large ones
  // kept where they were made: each record must still be found by its number,
  // with the tag and label its image shares with those before it or has of
  // its own.
  ListRecords lists;
  std::vector<DataRecord> expected;
  std::uint32_t next = 0;
  for (const std::size_t size : {1, 4095, 4096, 5000, 0, 10, 4097, 12289, 3, 9000, 1}) {
    ListPart part;
    DataRecord image{};
    for (std::size_t i = 0; i < size; ++i) {
      if (i % 700 == 0) {
        set_field(image.key, 'K' + std::to_string(next));
        if (i % 2100 == 0) set_field(image.tag, 'T' + std::to_string(next % 1000));
        if (i % 1400 == 0) set_field(image.label, "Label " + std::to_string(next));
        ASSERT_TRUE(part.add_image(image));
      }
      ASSERT_TRUE(part.add_value(next));
      DataRecord record = image;
      set_value_text(record.value, next++);
      expected.push_back(record);
    }
    std::string err;
    ASSERT_TRUE(lists.add(std::move(part), &err)) << err;
    EXPECT_EQ(part.size(), 0u);
  }
  ASSERT_EQ(lists.size(), expected.size());
  std::size_t spread = 0;
  for (std::size_t p = 0; p < lists.parts().size(); ++p) spread += lists.parts()[p].size();
  EXPECT_EQ(spread, lists.size());
  EXPECT_GT(lists.parts().size(), 2u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const DataRecord record = lists.record(i);
    ASSERT_EQ(std::memcmp(&record, &expected[i], sizeof record), 0) << "record " << i;
    ASSERT_EQ(lists.number(i), record_number(record)) << "record " << i;
    const ListRecords::Place place = lists.place(i);
    ASSERT_EQ(lists.first_of(place.part) + place.at, i);
  }
}

TEST(ListRecords, SmallPartsAfterALargeOneAreJoinedIntoPartsOfTheirOwn) {
  // A list of many small pieces after a large one: joined onto the large
  // part, its records would be one part, which the sort could not share out.
  ListRecords lists;
  std::string err;
  for (const std::size_t size : {5000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 10}) {
    ListPart part;
    DataRecord image{};
    set_field(image.key, "K");
    ASSERT_TRUE(part.add_image(image));
    for (std::size_t i = 0; i < size; ++i) ASSERT_TRUE(part.add_value(static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(lists.add(std::move(part), &err)) << err;
  }
  std::vector<std::size_t> sizes;
  for (const ListPart& part : lists.parts()) sizes.push_back(part.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 5000, 10}));
}

}  // namespace
