// A run uses every CPU it may, and its output must not show how many that
// was: the data file, the progress lines on standard output and the rejected
// lines on standard error are the same bytes with one CPU, two, or all.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "robustness.h"

namespace dromel_test {
namespace {

// A list of several MiB, so that it is converted in many pieces: header
// lines few and far between, some of only a key, some rejected, values too
// large among the others, lines longer than a piece, carriage returns, zero
// bytes, and lines of no class.
std::string list_of_many_pieces(std::mt19937& random, std::size_t size) {
  auto chance = [&](unsigned percent) { return random() % 100 < percent; };
  std::string list;
  while (list.size() < size) {
    const unsigned kind = random() % 1000;
    std::string line;
    if (kind == 0 && chance(2)) {
      line = "K" + std::to_string(random() % 40) + " TL " + std::string(1500000, 'x');
    } else if (kind < 4) {
      line = 'K' + std::to_string(random() % 40) + " T" + std::to_string(random() % 3) + " label (x)";
    } else if (kind < 6) {
      line = 'K' + std::to_string(random() % 40);
    } else if (kind < 7) {
      line = chance(50) ? "KEYMUCHTOOLONG T1 x" : "K1 TAGTOOLONG x";
    } else if (kind < 8) {
      line = "K" + std::to_string(random() % 40) + " 9999 dropped";
    } else if (kind < 30) {
      line = chance(50) ? "; comment" : "";
    } else {
      line = " ";
      for (unsigned n = 1 + random() % 6; n > 0; --n) {
        line += chance(3) ? std::string("99999999") : std::to_string(random() % 3000) + "." +
                                                          std::to_string(random() % 10);
        line += chance(20) ? '\'' : ' ';
      }
      if (chance(2)) line.insert(line.size() / 2, 1, '\r');
    }
    list += line;
    list += chance(30) ? "\r\n" : "\n";
  }
  return list;
}

// Random bytes; with `zero` false, none of them zero, which no text holds.
std::string random_bytes(std::mt19937& random, std::size_t size, bool zero = true) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(zero ? random() : 1 + random() % 255);
  return bytes;
}

struct Inputs {
  const char* name;
  char mode;
  std::string list, data_file;
};

std::vector<Inputs> inputs() {
  std::mt19937 random(13);
  std::vector<Inputs> all;
  all.push_back({"a list of many pieces, new", 'n', list_of_many_pieces(random, 6 << 20), ""});
  all.push_back({"random bytes as the list", 'n', random_bytes(random, 3 << 20, false), ""});
  all.push_back({"a list appended to a data file of random records", 'a',
                 list_of_many_pieces(random, 3 << 20), random_bytes(random, 54 * 40000 + 7)});
  return all;
}

TEST(ThreadCount, OneTwoOrAllCpusGiveTheSameBytes) {
  const unsigned all = usable_cpus();
  if (all < 2) GTEST_SKIP() << "only one CPU to run on";
  for (const Inputs& input : inputs()) {
    SCOPED_TRACE(input.name);
    std::vector<RunResult> results;
    std::vector<std::string> data_files;
    for (const unsigned cpus : {1u, 2u, all}) {
      Scratch dir;
      dir.write("LIST.TXT", input.list);
      if (input.mode == 'a') dir.write("DROMEL.DAT", input.data_file);
      results.push_back(run_dromel(dir.path(), answers("LIST.TXT", input.mode), {.cpus = cpus}));
      data_files.push_back(dir.read("DROMEL.DAT"));
      expect_rewritten_data_file(data_files.back());
    }
    ASSERT_TRUE(results[0].status == 0 || results[0].status == 3) << results[0].err.substr(0, 500);
    for (std::size_t i = 1; i < results.size(); ++i) {
      SCOPED_TRACE(i == 1 ? "two CPUs" : "all CPUs");
      EXPECT_EQ(results[i].status, results[0].status);
      EXPECT_TRUE(same_bytes(results[i].out, results[0].out));
      EXPECT_TRUE(same_bytes(results[i].err, results[0].err));
      EXPECT_TRUE(same_bytes(data_files[i], data_files[0]));
    }
  }
}

}  // namespace
}  // namespace dromel_test
