// Which records the rewrite keeps and in which order, checked against the
// plain way of doing it: a stable sort by record order, the last of each group
// of duplicates kept, records with the drop mark left out.
#include "sort/sort_pass.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sort/line_up.h"

namespace {

// One pool for every case, as a run has one: the thread that gives the work
// and one helper thread per CPU.
ParallelJobs& helpers() {
  static ParallelJobs pool(helpers_for_usable_cpus());
  return pool;
}

// The whole record as bytes, with whatever follows each field's zero byte. Records that compare
// equal can still be told apart this way, so the tests see which member of a group was kept.
std::string bytes_of(const DataRecord& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Copies `text` into a field; a text as long as the field has no zero byte.
template <std::size_t N>
void put(std::array<char, N>& field, std::string_view text, std::mt19937_64& random) {
  for (char& c : field) c = static_cast<char>(random());  // what an earlier text left
  // A longer text is cut at the field's width. A key of 13 characters fills its field and gets no
  // zero byte, so a reader has to stop at the width.
  std::memcpy(field.data(), text.data(), std::min(text.size(), N));
  if (text.size() < N) field[text.size()] = '\0';
}

std::vector<DataRecord> random_records(std::mt19937_64& random, std::size_t count) {
  // The two longest keys differ only in their thirteenth and last byte. The high bytes sort
  // differently as signed and as unsigned characters.
  static const std::string kKeys[] = {
      "",   "A",  "B",  "a",  "AB", "ABC", "K1", "K10", "K2", "\x80", "\xff", "A\xff", "A\x7f",
      "ABCDEFGHIJKL", "ABCDEFGHIJKLM" /* no zero byte */, "ABCDEFGHIJKLN"};
  // Several entries spell one number: " 500.00", "500" and "5e2" under one key are duplicates.
  // Others overflow, underflow, have trailing text or are no number.
  static const std::string kValues[] = {
      "   0.00",   "0",         "-0",        "0.0e5",     " 500.00",   "500.0",     "500",
      "5e2",       "  5.0E+02", "3500.00",   "7040.00",   "14075.00",  "999990.00", "1000.00",
      "-1",        "-1e400",    "1e400",     "2e999",     "1e-400",    "garbage",   "0x10",
      "nan",       "inf",       "12abc",     ".5",        "0.5",       "1234567890" /* fills it */,
      "1234567891"};
  static const std::string kTags[] = {"T1", "T2", "9999", "999", "99999" /* no zero byte */, ""};
  std::vector<DataRecord> records(count);
  for (DataRecord& r : records) {
    put(r.key, kKeys[random() % std::size(kKeys)], random);
    // One draw in five is the mark outright and the rest pick it one time in six, so 1/5 + 4/5 *
    // 1/6 = 1/3 of the records carry it on average.
    put(r.tag, random() % 5 == 0 ? "9999" : kTags[random() % std::size(kTags)], random);
    put(r.value, kValues[random() % std::size(kValues)], random);
    put(r.label, "label " + std::to_string(random() % 1000), random);
  }
  return records;
}

// The fifth byte compared is the literal's zero, so "99999" is no mark, and neither is "999",
// whose fourth byte is zero.
bool carries_drop_mark(const DataRecord& r) { return std::memcmp(r.tag.data(), "9999", 5) == 0; }

// The records of the new data file, the plain way.
std::vector<std::string> expected_file(const std::vector<DataRecord>& records,
                                       std::size_t& duplicates) {
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  // Equal records stay in input order, so the last of a group is the one added latest.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_records(records[a], records[b]) < 0;
  });
  std::vector<std::string> kept;
  duplicates = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Duplicates are neighbours after the sort, so a look at the next record is enough. The final
    // record has no next one and ends its group.
    const bool last_of_group =
        i + 1 == order.size() || compare_records(records[order[i]], records[order[i + 1]]) != 0;
    if (!last_of_group) {
      ++duplicates;
      continue;
    }
    // The mark counts only on the last of a group. There it removes the whole group, while an
    // older marked record is just one more duplicate.
    if (!carries_drop_mark(records[order[i]])) kept.push_back(bytes_of(records[order[i]]));
  }
  return kept;
}

// The records the sort pass hands on for the new file, in the order handed,
// with what it counted.
std::vector<std::string> handed_on(const RunRecords& run, RewriteCounts& counts,
                                   ParallelJobs& pool = helpers()) {
  std::vector<std::string> kept;
  const RecordSink collect = [&](std::span<const DataRecord> block, std::string*) {
    for (const DataRecord& record : block) kept.push_back(bytes_of(record));
    return true;
  };
  std::string err;
  EXPECT_TRUE(sort_and_rewrite(run, pool, collect, counts, &err)) << err;
  EXPECT_EQ(counts.written, kept.size());
  EXPECT_EQ(counts.duplicates + counts.dropped + counts.written, run.size());
  return kept;
}

// The duplicates of a run as the order sort_records() gives counts them.
std::size_t duplicates_in_order(const RunRecords& run) {
  HeapArray<SortEntry> order;
  sort_records(run, helpers(), order);
  EXPECT_EQ(order.size(), run.size());
  std::size_t duplicates = 0;
  for (std::size_t i = 0; i < order.size(); ++i) duplicates += is_newest(order, i) ? 0 : 1;
  return duplicates;
}

std::vector<std::string> kept_by_the_sort(const std::vector<DataRecord>& records,
                                          std::size_t& duplicates) {
  const RunRecords run(records);
  RewriteCounts counts;
  std::vector<std::string> kept = handed_on(run, counts);
  duplicates = counts.duplicates;
  EXPECT_EQ(duplicates_in_order(run), duplicates);
  return kept;
}

std::string describe(const std::vector<DataRecord>& records) {
  std::string text;
  for (const DataRecord& r : records) {
    text += "  key \"" + std::string(field_text(r.key)) + "\" tag \"" +
            std::string(field_text(r.tag)) + "\" value \"" + std::string(field_text(r.value)) +
            "\"\n";
  }
  return text;
}

TEST(SortRecords, KeepsWhatAStableSortKeepingTheNewestKeeps) {
  std::mt19937_64 random(4242);
  for (int round = 0; round < 3000; ++round) {
    // First 2000 rounds of 0 to 11 records, empty input included, then 1000 of up to 2999. Only
    // sets below 12 are printed on failure.
    const std::size_t count = round < 2000 ? random() % 12 : random() % 3000;
    const std::vector<DataRecord> records = random_records(random, count);
    std::size_t expected_duplicates, duplicates;
    const std::vector<std::string> expected = expected_file(records, expected_duplicates);
    const std::vector<std::string> kept = kept_by_the_sort(records, duplicates);
    ASSERT_EQ(duplicates, expected_duplicates) << "round " << round << "\n"
                                               << (count < 12 ? describe(records) : "");
    ASSERT_TRUE(kept == expected) << "round " << round << ": " << kept.size() << " records kept, "
                                  << expected.size() << " expected\n"
                                  << (count < 12 ? describe(records) : "");
  }
}

// The order sort_records() gives is record order, file order among equal
// records, on any number of helpers: a run of keys of thousands of records
// each, which are sorted by ranges of their numbers on all the helpers, with
// a few small keys among them.
TEST(SortRecords, GivesRecordOrderWithAnyNumberOfHelpers) {
  std::mt19937_64 random(2028);
  std::vector<DataRecord> records = random_records(random, 60000);
  for (std::size_t i = 0; i < records.size(); i += 97) put(records[i].key, std::string("K").append(std::to_string(i)), random);
  std::vector<std::uint32_t> expected(records.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
    return compare_records(records[a], records[b]) < 0;
  });
  for (const unsigned count : {0u, 1u, 7u}) {
    SCOPED_TRACE(std::to_string(count) + " helpers");
    ParallelJobs pool(count);
    HeapArray<SortEntry> order;
    sort_records(RunRecords(records), pool, order);
    std::vector<std::uint32_t> indices;
    for (const SortEntry& entry : order) indices.push_back(entry.index);
    EXPECT_TRUE(indices == expected);
  }
}

// The same records handed on, in the same blocks' order, whether the pass
// runs on the calling thread alone, with one helper or with more helpers
// than there are CPUs; a run large enough for many blocks and ranges of keys.
TEST(SortAndRewrite, HandsOnTheSameRecordsWithAnyNumberOfHelpers) {
  std::mt19937_64 random(2027);
  const std::vector<DataRecord> records = random_records(random, 200000);
  std::size_t expected_duplicates;
  const std::vector<std::string> expected = expected_file(records, expected_duplicates);
  for (const unsigned count : {0u, 1u, 7u}) {
    SCOPED_TRACE(std::to_string(count) + " helpers");
    ParallelJobs pool(count);
    RewriteCounts counts;
    EXPECT_TRUE(handed_on(RunRecords(records), counts, pool) == expected);
    EXPECT_EQ(counts.duplicates, expected_duplicates);
  }
}

TEST(SortRecords, AListsRecordsSortAsTheRecordsTheyStandFor) {
  // A list keeps its records as header images and values in hundredths, in
  // parts; mixed with a data file's records they must sort as the whole
  // records would. Some rounds have parts large enough to be kept apart.
  std::mt19937_64 random(77);
  const std::uint32_t kCents[] = {0, 50000, 350000, 704000, 1407500, 99999999, 100000, 99};
  for (int round = 0; round < 1000; ++round) {
    const std::vector<DataRecord> old = random_records(random, random() % 30);
    std::vector<DataRecord> whole = old;
    ListRecords list;
    const bool large = round % 50 == 0;
    for (std::size_t parts = 1 + random() % 3; parts > 0; --parts) {
      ListPart part;
      const std::size_t images = 1 + random() % 6;
      std::vector<std::uint32_t> stored;  // where each image begins
      for (const DataRecord& image : random_records(random, images)) {
        ASSERT_TRUE(part.add_image(image));
        stored.push_back(part.last_image());
      }
      for (std::size_t i = large ? 4000 + random() % 6000 : random() % 60; i > 0; --i) {
        const auto image = static_cast<std::uint32_t>(random() % images);
        const std::uint32_t cents = random() % 3 == 0
                                        ? static_cast<std::uint32_t>(random() % 100000000)
                                        : kCents[random() % std::size(kCents)];
        part.values.push_back({stored[image], cents});
      }
      for (std::size_t i = 0; i < part.size(); ++i) whole.push_back(part.record(i));
      std::string err;
      ASSERT_TRUE(list.add(std::move(part), &err)) << err;
    }
    std::size_t expected_duplicates;
    const std::vector<std::string> expected = expected_file(whole, expected_duplicates);

    const RunRecords records(old, &list);
    RewriteCounts counts;
    const std::vector<std::string> kept = handed_on(records, counts);
    ASSERT_EQ(counts.duplicates, expected_duplicates) << "round " << round;
    ASSERT_EQ(duplicates_in_order(records), expected_duplicates) << "round " << round;
    ASSERT_TRUE(kept == expected) << "round " << round << ": " << kept.size() << " records kept, "
                                  << expected.size() << " expected";
  }
}

TEST(SortRecords, KeysWithManyRecords) {
  // Many records under few keys, their numbers spread evenly, bunched, all
  // equal, or far apart with infinities among them.
  std::mt19937_64 random(5150);
  auto even = [&] { return std::to_string(random() % 1000000) + ".00"; };
  auto bunched = [&] {
    return random() % 10 == 0 ? std::to_string(random() % 1000000) : std::to_string(random() % 7);
  };
  // Two spellings of one number put all records of a key in one group, whatever their tags, so at
  // most two records are kept, one for each key.
  auto equal = [&] { return std::string(random() % 2 ? "500.00" : " 500.0"); };
  auto far_apart = [&] {
    static const char* const kFar[] = {"1e300", "-1e300", "1e-300", "1e400", "-1e400", "0", "-0",
                                       "12.5", "3"};
    return std::string(kFar[random() % std::size(kFar)]);
  };
  const std::function<std::string()> spreads[] = {even, bunched, equal, far_apart};
  for (const auto& number : spreads) {
    for (const std::size_t count : {30, 100, 2000}) {
      std::vector<DataRecord> records(count);
      for (DataRecord& r : records) {
        put(r.key, random() % 3 == 0 ? "K1" : "K2", random);
        put(r.tag, random() % 50 == 0 ? "9999" : "T1", random);
        put(r.value, number(), random);
        put(r.label, std::to_string(random()), random);
      }
      std::size_t expected_duplicates, duplicates;
      const std::vector<std::string> expected = expected_file(records, expected_duplicates);
      EXPECT_TRUE(kept_by_the_sort(records, duplicates) == expected) << count;
      EXPECT_EQ(duplicates, expected_duplicates) << count;
    }
  }
}

// A key of more records than a block holds is spread over blocks by ranges
// of its numbers, sorted and made concurrently: the same records in the same
// order as the plain way, and as one thread gives, whether the key comes
// from a list or from the data file, in order already or not, with its
// numbers spread, all equal or mostly equal (a range too large to make in
// one turn), and with smaller keys before and after it.
TEST(SortAndRewrite, OneKeyOfManyRecordsIsSpreadOverBlocksByItsNumbers) {
  std::mt19937_64 random(3030);
  enum Spread { even, equal, mostly_equal };
  for (const Spread spread : {even, equal, mostly_equal}) {
    for (const bool old_in_order : {false, true}) {
      SCOPED_TRACE(std::to_string(spread) + (old_in_order ? " old in order" : " old unsorted"));
      auto cents = [&]() -> std::uint32_t {
        if (spread == equal) return 500000;
        if (spread == mostly_equal && random() % 8 != 0) return 700;
        return static_cast<std::uint32_t>(random() % 100000000);
      };
      std::vector<DataRecord> old(40000);
      for (std::size_t i = 0; i < old.size(); ++i) {
        DataRecord& r = old[i];
        // The key's bytes after its zero byte differ from record to record.
        put(r.key, i < 100 ? "A" : i >= old.size() - 100 ? "C" : "BIG", random);
        put(r.tag, random() % 100 == 0 ? "9999" : "T1", random);
        std::array<char, 10> value{};
        set_value_text(value, cents());
        put(r.value, field_text(value), random);
        put(r.label, "old " + std::to_string(i), random);
      }
      if (old_in_order) {
        std::stable_sort(old.begin(), old.end(),
                         [](const DataRecord& a, const DataRecord& b) { return compare_records(a, b) < 0; });
      }
      std::vector<DataRecord> whole = old;
      ListRecords list;
      for (int p = 0; p < 3; ++p) {
        ListPart part;
        std::vector<DataRecord> images = random_records(random, 3);
        put(images[0].key, "BIG", random);
        put(images[1].key, "BIG", random);
        std::vector<std::uint32_t> stored;
        for (const DataRecord& image : images) {
          ASSERT_TRUE(part.add_image(image));
          stored.push_back(part.last_image());
        }
        for (std::size_t i = 0; i < 30000; ++i) {
          part.values.push_back({stored[random() % 3], cents()});
        }
        for (std::size_t i = 0; i < part.size(); ++i) whole.push_back(part.record(i));
        std::string err;
        ASSERT_TRUE(list.add(std::move(part), &err)) << err;
      }
      std::size_t expected_duplicates;
      const std::vector<std::string> expected = expected_file(whole, expected_duplicates);
      for (const unsigned count : {0u, 1u, 7u}) {
        SCOPED_TRACE(std::to_string(count) + " helpers");
        ParallelJobs pool(count);
        RewriteCounts counts;
        EXPECT_TRUE(handed_on(RunRecords(old, &list), counts, pool) == expected);
        EXPECT_EQ(counts.duplicates, expected_duplicates);
      }
    }
  }
}

// Records next to each other whose keys have the same text are one
// stretch: a data file's whose keys differ only after the zero byte, and a
// list's under header lines that repeat the key and change another field.
TEST(LineUp, RecordsOfOneKeyNextToEachOtherAreOneStretch) {
  std::mt19937_64 random(8);
  std::vector<DataRecord> old(3);
  for (DataRecord& r : old) {
    put(r.key, "A", random);  // bytes after the zero byte differ
    put(r.tag, "T1", random);
    put(r.value, "1.00", random);
    put(r.label, "", random);
  }
  put(old[2].key, "B", random);
  ListRecords list;
  ListPart part;
  std::vector<std::uint32_t> stored;  // where each image begins
  for (const char* const key : {"K1", "K1", "K2", "K1"}) {
    DataRecord image{};
    set_field(image.key, key);
    set_field(image.tag, part.image_count() == 1 ? "T2" : "T1");
    ASSERT_TRUE(part.add_image(image));
    stored.push_back(part.last_image());
  }
  for (const std::uint32_t image : {0u, 0u, 0u, 1u, 1u, 2u, 3u, 3u}) part.values.push_back({stored[image], 100 * image});
  std::string err;
  ASSERT_TRUE(list.add(std::move(part), &err)) << err;
  ParallelJobs pool(0);
  LinedUp lined_up;
  lined_up.line_up(RunRecords(old, &list), pool);
  std::vector<std::array<std::uint32_t, 3>> stretches;
  for (std::size_t s = 0; s < lined_up.size(); ++s) {
    const Stretch stretch = lined_up[s];
    stretches.push_back({stretch.key, stretch.begin, stretch.end});
  }
  const std::vector<std::array<std::uint32_t, 3>> expected = {{0, 0, 2}, {1, 2, 3}, {2, 3, 8}, {2, 9, 11}, {3, 8, 9}};
  EXPECT_EQ(stretches, expected);
}

TEST(SortRecords, ManyDistinctKeys) {
  // More keys than the first size of any table of them, with high bytes.
  std::mt19937_64 random(99);
  std::vector<DataRecord> records(60000);
  for (DataRecord& r : records) {
    std::string key;
    // Length 13 fills the field without a zero byte. Short keys repeat often: about 4600 records
    // share the five keys of length 1.
    const std::size_t length = 1 + random() % 13;
    // The literal is split because a hex escape takes in every hex digit that follows, so the 0
    // would become part of \xfe.
    for (std::size_t i = 0; i < length; ++i) key += "Aa\x80\xfe" "0"[random() % 5];
    put(r.key, key, random);
    put(r.tag, "T", random);
    put(r.value, std::to_string(random() % 4) + ".00", random);
    put(r.label, "", random);
  }
  std::size_t expected_duplicates, duplicates;
  const std::vector<std::string> expected = expected_file(records, expected_duplicates);
  EXPECT_TRUE(kept_by_the_sort(records, duplicates) == expected);
  EXPECT_EQ(duplicates, expected_duplicates);
}

// K1 at 14075 appears twice, and the later record wins although its tag differs, so the tag
// doesn't separate records. K2's newest record carries the mark, so both go. K3 is a marked group
// of one, left out without being a duplicate. K4's three spellings of 500 leave the third. That
// makes 1 + 1 + 2 = 4 duplicates.
TEST(SortRecords, TheNewestOfAGroupIsKeptAndTheDropMarkDeletes) {
  std::mt19937_64 random(1);
  auto make = [&](std::string_view key, std::string_view tag, std::string_view value,
                  std::string_view label) {
    DataRecord r;
    put(r.key, key, random);
    put(r.tag, tag, random);
    put(r.value, value, random);
    put(r.label, label, random);
    return r;
  };
  const std::vector<DataRecord> records = {
      make("K1", "T1", "14075.00", "old"),  make("K1", "T1", "3500.00", "a"),
      make("K1", "T1", "7040.00", "b"),     make("K2", "T1", "1000.00", "gone"),
      make("K1", "T2", "14075.0", "new"),   make("K2", "9999", "1000", "deletes"),
      make("K3", "9999", "1.00", "alone"),  make("K4", "T1", " 500.00", "first"),
      make("K4", "T1", "500.0", "second"),  make("K4", "T1", "5e2", "third")};
  std::size_t duplicates;
  const std::vector<std::string> kept = kept_by_the_sort(records, duplicates);
  EXPECT_EQ(duplicates, 4u);
  ASSERT_EQ(kept.size(), 4u);
  // Numbers sort by size and not as text: 3500 and 7040 come before 14075.
  EXPECT_EQ(kept[0], bytes_of(records[1]));
  EXPECT_EQ(kept[1], bytes_of(records[2]));
  EXPECT_EQ(kept[2], bytes_of(records[4]));
  EXPECT_EQ(kept[3], bytes_of(records[9]));
}

TEST(SortRecords, NoRecords) {
  HeapArray<SortEntry> order;
  sort_records(RunRecords(), helpers(), order);
  EXPECT_EQ(order.size(), 0u);
}

// More records than the sort can number: said as such, before anything is
// made. The records are an address range reserved and never touched.
TEST(SortAndRewrite, MoreRecordsThanARunHoldsAreRefusedAsSuch) {
  const std::size_t count = kMaxRunRecords + 1;
  void* const reserved = ::mmap(nullptr, count * sizeof(DataRecord), PROT_NONE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) GTEST_SKIP() << "cannot reserve the address space";
  const std::span<const DataRecord> records(static_cast<const DataRecord*>(reserved), count);
  bool handed = false;
  const RecordSink collect = [&](std::span<const DataRecord>, std::string*) { return handed = true; };
  RewriteCounts counts;
  std::string err;
  EXPECT_FALSE(sort_and_rewrite(RunRecords(records), helpers(), collect, counts, &err));
  EXPECT_FALSE(handed);
  EXPECT_EQ(err, "DROMEL.DAT: too many records: a run holds at most 4294967294");
  ::munmap(reserved, count * sizeof(DataRecord));
}

}  // namespace

// A sink that cannot keep a block ends the pass there, with its reason.
TEST(SortAndRewrite, ASinkThatFailsStopsThePassWithItsReason) {
  std::mt19937_64 random(3);
  const std::vector<DataRecord> records = random_records(random, 200000);
  std::size_t blocks = 0;
  const RecordSink fail_second = [&](std::span<const DataRecord>, std::string* err) {
    if (++blocks < 2) return true;
    *err = "disk full";
    return false;
  };
  RewriteCounts counts;
  std::string err;
  EXPECT_FALSE(sort_and_rewrite(RunRecords(records), helpers(), fail_second, counts, &err));
  EXPECT_EQ(err, "disk full");
  EXPECT_EQ(blocks, 2u);
}
