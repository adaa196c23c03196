// A key of millions of values is one block of the sort, whose records are
// made and written in turns, so that the run never holds the new file whole,
// on any number of CPUs. What it must hold, the key's sort entries and the
// list's values, is 0.45 times the file (24 bytes a record of 54); holding
// the block's records at once took 1.4 times.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "record/data_record.h"
#include "robustness.h"

namespace dromel_test {
namespace {

TEST(BigKey, IsWrittenWithoutHoldingTheNewFile) {
  constexpr int kValues = 4000000;
  Scratch dir;
  {
    // The list leaves this process's memory before the runs start, since a
    // child's peak memory counts what it shared with this process before exec.
    std::string list = "ONE T1 a single key\n";
    list.reserve(40u << 20);
    char text[32];
    for (int i = 0; i < kValues; ++i) {
      std::snprintf(text, sizeof text, "%c%d.%02d", i % 5 == 0 ? ' ' : '\'', 1000 + i / 100, i % 100);
      list += text;
      if (i % 5 == 4) list += '\n';
    }
    dir.write("LIST.TXT", list);
  }
  const std::uintmax_t file_size = std::uintmax_t{kValues} * sizeof(DataRecord);

  // The files compared by their hashes, for the same reason.
  std::size_t first = 0;
  for (const unsigned cpus : {1u, 2u, usable_cpus()}) {
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    const MeasuredRun run = new_file_on_cpus(dir.path(), cpus);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    ASSERT_EQ(std::filesystem::file_size(dir / "DROMEL.DAT"), file_size);
    if (kPeakMemoryCounts) {
      EXPECT_LT(static_cast<double>(run.max_rss_kib) * 1024, 0.6 * static_cast<double>(file_size))
          << "peak " << run.max_rss_kib << " KiB for a file of " << file_size << " bytes";
    }
    const std::string data = dir.read("DROMEL.DAT");
    const std::size_t hash = std::hash<std::string>{}(data);
    if (first == 0) {
      first = hash;
      // In value order, every one written.
      EXPECT_EQ(data.substr(18, 10), std::string("1000.00\0\0\0", 10));
      EXPECT_EQ(data.substr(data.size() - 54 + 18, 10), std::string("40999.99\0\0", 10));
    } else {
      EXPECT_EQ(hash, first) << "the file differs";
    }
  }
}

TEST(RunMemory, AMillionValuesTakeUnderHalfTheNewFileOnAnyNumberOfCpus) {
  // The pieces of the list and the key blocks under way on every helper are
  // held at once; in a run of this size they must stay a fraction of it.
  constexpr int kValues = 1000000;
  Scratch dir;
  {
    std::string list;
    list.reserve(16u << 20);
    std::mt19937 random(42);
    char text[48];
    for (int i = 0; i < kValues; ++i) {
      if (i % 160 == 0) {
        std::snprintf(text, sizeof text, "K%05u T%u label %d\n", static_cast<unsigned>(random() % 10000),
                      static_cast<unsigned>(random() % 9), i);
        list += text;
      }
      std::snprintf(text, sizeof text, " %u.%02u", static_cast<unsigned>(random() % 100000),
                    static_cast<unsigned>(random() % 100));
      list += text;
      if (i % 8 == 7) list += '\n';
    }
    dir.write("LIST.TXT", list);
  }
  for (const unsigned cpus : {1u, 2u, usable_cpus()}) {
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    const MeasuredRun run = new_file_on_cpus(dir.path(), cpus);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::uintmax_t file_size = std::filesystem::file_size(dir / "DROMEL.DAT");
    ASSERT_GT(file_size, std::uintmax_t{kValues} * sizeof(DataRecord) * 9 / 10);
    if (kPeakMemoryCounts) {
      EXPECT_LT(static_cast<double>(run.max_rss_kib) * 1024, 0.5 * static_cast<double>(file_size))
          << "peak " << run.max_rss_kib << " KiB for a file of " << file_size << " bytes";
    }
  }
}

}  // namespace
}  // namespace dromel_test
