// The data file written back as a list: the shortest numbers, each record a
// list cannot give with its reason, and, for thousands of random lists and
// old files, the round trip through the tool's own conversion, in process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/shown_text.h"
#include "dump/dump_list.h"
#include "list/list_conversion.h"
#include "list/list_syntax.h"
#include "list/text_reader.h"
#include "record/run_records.h"
#include "run_tool.h"
#include "sort/sort_pass.h"

namespace {

using dromel_test::record_image;
using dromel_test::Scratch;

DataRecord record_of(std::string_view bytes) {
  DataRecord record;
  std::memcpy(&record, bytes.data(), kRecordSize);
  return record;
}

std::string bytes_of(const DataRecord& record) {
  return {reinterpret_cast<const char*>(&record), kRecordSize};
}

std::vector<DataRecord> records_of(std::string_view bytes) {
  std::vector<DataRecord> records;
  for (std::size_t at = 0; at + kRecordSize <= bytes.size(); at += kRecordSize) {
    records.push_back(record_of(bytes.substr(at, kRecordSize)));
  }
  return records;
}

// ------------------------------------------------------------ value numbers

TEST(ShortestValueToken, IsTheShortestNumberThatGivesTheText) {
  const struct {
    std::uint32_t cents;
    const char* token;  // nullptr: no number gives it
  } cases[] = {
      {0, "0"},
      {1, "0.00001"},            // 0.00001 times 1000 is 0.01
      {50000, "0.5"},            // " 500.00"
      {100000, "1"},             // "1000.00": 1 times 1000, shorter than 1000
      {350000, "3.5"},
      {704000, "7040"},          // as short as 7.04: the number as it stands wins
      {1250000, "12.5"},         // shorter than 12500
      {1407500, "14075"},        // shorter than 14.075
      {1407550, "14075.5"},      // as short as 14.0755
      {129655, "1296.55"},
      {100013, "1000.13"},
      {1036812, "10368.12"},
      {43212341, "432123.4"},    // single precision: 432123.40625
      {99999000, "999990"},      // as short as 999.99
      {3900000, "39"},           // "39000.00"
      {3920000, "39.2"},
      {3922000, "39220"},        // as short as 39.22
      {12810000, "128100"},      // 128.1 gives 128100.01 in single precision
      {13107100, "131071"},
      {13107199, "131071.99"},   // the last text of single precision finer than a hundredth
      {13107200, "131072"},
      {13107201, nullptr},       // single precision steps from 131072 to 131072.015625
      {99999994, "999999.94"},   // 999999.9375; 999999.91 gives it too, but lies further off
      {43212342, nullptr},       // between two single-precision numbers, 1/32 apart
      {43212343, nullptr},
      {99999999, nullptr},       // 999999.99 is 1000000 in single precision
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cents);
    const std::optional<std::string> token = shortest_value_token(c.cents);
    if (c.token == nullptr) {
      EXPECT_FALSE(token.has_value()) << *token;
      continue;
    }
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, c.token);
    EXPECT_EQ(scaled_cents(*token), c.cents);
  }
}

// A number is found exactly for the value texts some number gives, and the
// one found gives it: every text up to 10000.00, where single precision is
// finer than a thousandth, and those near a million, where its steps are
// 1/16 apart and many texts are no number's.
TEST(ShortestValueToken, FindsANumberExactlyForTheTextsOneGives) {
  for (std::uint32_t cents = 0; cents <= 1'000'000; cents += 7) {
    const std::optional<std::string> token = shortest_value_token(cents);
    ASSERT_TRUE(token.has_value()) << cents;
    ASSERT_EQ(scaled_cents(*token), cents) << *token;
  }
  constexpr std::uint32_t kFrom = 93'000'000;
  std::vector<bool> given(100'000'000 - kFrom);
  for (float f = 930'000.0f; f < 1'000'000.0f; f = std::nextafter(f, 2e6f)) {
    const auto cents = static_cast<std::uint32_t>(static_cast<double>(f) * 100.0 + 0.5);
    if (cents < 100'000'000) given[cents - kFrom] = true;
  }
  for (std::uint32_t cents = kFrom; cents < 100'000'000; cents += 97) {
    const std::optional<std::string> token = shortest_value_token(cents);
    ASSERT_EQ(token.has_value(), given[cents - kFrom]) << cents;
    if (token) {
      ASSERT_EQ(scaled_cents(*token), cents) << *token;
    }
  }
}

TEST(ValueFieldCents, OnlyTextsAsTheConversionWritesThem) {
  auto field = [](std::string_view text, std::string_view after = {}) {
    std::array<char, 10> value{};
    text.copy(value.data(), 10);
    after.copy(value.data() + text.size() + 1, 10 - text.size() - 1);
    return value;
  };
  const struct {
    std::array<char, 10> value;
    std::optional<std::uint32_t> cents;
  } cases[] = {
      {field("   0.00"), 0},
      {field(" 500.00"), 50000},
      {field("14075.00"), 1407500},
      {field("999999.99"), 99999999},
      {field("500.00"), std::nullopt},    // too short: "%7.2f" pads to 7
      {field(" 500.0"), std::nullopt},
      {field("1000"), std::nullopt},
      {field("0100.00"), std::nullopt},
      {field(" -50.00"), std::nullopt},
      {field("abc"), std::nullopt},
      {field(""), std::nullopt},
      {field("1000.00", "x"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_field_cents(c.value), c.cents) << std::string(c.value.data(), 10);
  }
}

// ----------------------------------------------------- records no list gives

TEST(WhyNotInAList, NamesEachRecordNoListGives) {
  auto with = [](std::string record, std::size_t at, std::string_view bytes) {
    return record.replace(at, bytes.size(), bytes);
  };
  const std::string sound = record_image("K1", "T1", "3500.00", "a label");
  const struct {
    std::string record;
    std::string reason;
  } cases[] = {
      // Records lists give, the empty fields in the order header lines set them.
      {sound, ""},
      {record_image("", "", "3500.00", ""), ""},
      {record_image("K", "", "3500.00", ""), ""},
      {record_image("K", "T", "3500.00", ""), ""},
      {record_image("K(\x80'\\", "(x\xff", "   0.00", "b)"), ""},
      {record_image("Zz-123456789", "\x01\x7f", " 500.00", std::string(25, '\xe9')), ""},
      {record_image("9", "9998", "1000.00", "x  \t\v\f"), ""},
      // Fields.
      {with(sound, 0, std::string(13, 'K')), "no zero byte in key"},
      {with(with(sound, 13, "TTTTT"), 28, std::string(26, 'L')), "no zero byte in tag, label"},
      {with(sound, 10, "x"), "bytes after the zero byte of the key are not zero"},
      {with(sound, 17, "x"), "bytes after the zero byte of the tag are not zero"},
      {with(sound, 27, "0"), "bytes after the zero byte of the value are not zero"},
      {with(sound, 53, "x"), "bytes after the zero byte of the label are not zero"},
      {record_image("", "T", "3500.00", ""), "a tag or label without a key, which no header line gives"},
      {record_image("", "", "3500.00", "L"), "a tag or label without a key, which no header line gives"},
      {record_image("K", "", "3500.00", "L"), "a label without a tag, which no header line gives"},
      {record_image("_K", "T", "3500.00", "L"), "key \"_K\" does not start with a letter or digit"},
      {record_image("\xc3\x84", "T", "3500.00", "L"), "key \"\xc3\x84\" does not start with a letter or digit"},
      {record_image("K K", "T", "3500.00", "L"), "key \"K K\" holds white space, which ends a word"},
      {record_image("K\t", "T", "3500.00", "L"), "key \"K\t\" holds white space, which ends a word"},
      {record_image("K\r", "T", "3500.00", "L"), "key \"K\r\" holds a carriage return, which a list drops"},
      {record_image("K\x1a", "T", "3500.00", "L"), "key \"K\x1a\" holds a Ctrl-Z, which ends a list"},
      {record_image("K", "T\v", "3500.00", "L"), "tag \"T\v\" holds white space, which ends a word"},
      {record_image("K", "\x1a", "3500.00", "L"), "tag \"\x1a\" holds a Ctrl-Z, which ends a list"},
      {record_image("K", "9999", "3500.00", "L"), "tag 9999, which a conversion leaves out"},
      {record_image("K", "T", "3500.00", " L"), "label \" L\" starts with white space"},
      {record_image("K", "T", "3500.00", "\tL"), "label \"\tL\" starts with white space"},
      {record_image("K", "T", "3500.00", "a(b)"), "label \"a(b)\" holds \"(\", which ends a label"},
      {record_image("K", "T", "3500.00", "a\nb"), "label \"a\nb\" holds a line feed"},
      {record_image("K", "T", "3500.00", "a\r"), "label \"a\r\" holds a carriage return, which a list drops"},
      {record_image("K", "T", "3500.00", "a\x1a"), "label \"a\x1a\" holds a Ctrl-Z, which ends a list"},
      // Values.
      {record_image("K", "T", "3500", "L"), "value \"3500\" is not a text the conversion writes"},
      {record_image("K", "T", "500.00", "L"), "value \"500.00\" is not a text the conversion writes"},
      {record_image("K", "T", "1e3", "L"), "value \"1e3\" is not a text the conversion writes"},
      {record_image("K", "T", "", "L"), "value \"\" is not a text the conversion writes"},
      {record_image("K", "T", "432123.42", "L"), "no number converts to value \"432123.42\""},
      {record_image("K", "T", "999999.99", "L"), "no number converts to value \"999999.99\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    ValueTokens tokens;
    EXPECT_EQ(why_not_in_a_list(record_of(c.record), tokens), c.reason);
  }
}

// -------------------------------------------------------- the list written

struct Listed {
  std::string list;
  std::vector<std::string> reports;
  bool written = false;
};

Listed list_of(std::string_view file) {
  const std::vector<DataRecord> records = records_of(file);
  Listed listed;
  std::string err;
  static ParallelJobs helpers(2);
  listed.written = write_list(
      records, file.size() % kRecordSize, helpers, [&](std::string_view text) { listed.list.append(text); },
      [&](std::string_view line) { listed.reports.emplace_back(line); }, &err);
  return listed;
}

TEST(WriteList, SetsTheFieldsInTheOrderThatReachesEveryRecord) {
  // A sorted file with each stage of set fields, keys of several tags.
  const std::string file = record_image("", "", " 500.00", "") + record_image("A", "", "1000.00", "") +
                           record_image("A", "T", "2000.00", "") + record_image("A", "T", "3000.00", "L") +
                           record_image("A", "U", "3500.00", "L") + record_image("A", "T", "4000.00", "L") +
                           record_image("B", "T", "1000.00", "") + record_image("B", "T", "2000.00", "M");
  const Listed listed = list_of(file);
  ASSERT_TRUE(listed.written);
  EXPECT_EQ(listed.reports, std::vector<std::string>{});
  EXPECT_EQ(listed.list,
            " 0.5\n"
            "A\n"
            " 1\n"
            "A T\n"
            " 2\n"
            "B T\n"
            " 1\n"
            "A T L\n"
            " 3 4\n"
            "A U L\n"
            " 3.5\n"
            "B T M\n"
            " 2\n");
}

TEST(WriteList, BreaksValueLinesBefore80Characters) {
  std::string file;
  for (std::uint32_t value = 100; value < 140; ++value) {
    file += record_image("K", "T", std::to_string(value * 1000) + ".00", "L");
  }
  const Listed listed = list_of(file);
  EXPECT_EQ(listed.list,
            "K T L\n"
            " 100 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115 116 117 118\n"
            " 119 120 121 122 123 124 125 126 127 128 129 130 131 132 133 134 135 136 137\n"
            " 138 139\n");
}

TEST(WriteList, LeavesOutWhatAConversionWouldNotKeep) {
  const std::string a1 = record_image("A", "T", "1000.00", "first");
  const std::string a2 = record_image("A", "T", "2000.00", "second");
  const std::string b1 = record_image("B", "T", "1000.00", "third");
  const struct {
    const char* what;
    std::string file;
    std::vector<std::string> reports;
    std::string list;
  } cases[] = {
      {"a record tagged 9999", a1 + record_image("A", "9999", "1500.00", "x") + a2,
       {"record 2: tag 9999, which a conversion leaves out"}, "A T first\n 1\nA T second\n 2\n"},
      {"duplicates side by side, the newest kept", a1 + record_image("A", "X", "1000", "new") + b1,
       {"record 1: duplicate of record 2, which a conversion keeps instead",
        "record 2: value \"1000\" is not a text the conversion writes"},
       "B T third\n 1\n"},
      {"duplicates apart in a file out of order", a1 + b1 + record_image("A", "U", "1000.00", "again"),
       {"record 1: duplicate of record 3, which a conversion keeps instead",
        "record 3: out of order, sorts before record 2; the list gives the records back in record order"},
       "B T third\n 1\nA U again\n 1\n"},
      {"bytes at the end", a1 + "xy",
       {"2 bytes at the end fill no record; the list leaves them out"}, "A T first\n 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Listed listed = list_of(c.file);
    EXPECT_EQ(listed.reports, c.reports);
    EXPECT_EQ(listed.list, c.list);
  }
}

// ------------------------------------------------- the round trip, in process

// A conversion that tells nothing.
struct Untold : ConversionReport {
  void converted(std::uint64_t) override {}
  void rejected(std::uint64_t, std::string_view) override {}
  void left_out(std::uint64_t, std::string_view) override {}
  void more_left_out(std::uint64_t) override {}
};

// The data file that a run converting `list` in append mode leaves where the
// data file holds `old`, made by the tool's own conversion and sort pass.
std::string converted(const Scratch& dir, std::string_view old, std::string_view list,
                      std::uint64_t* rejected = nullptr) {
  dir.write("LIST.TXT", list);
  os::File file;
  EXPECT_EQ(os::open_list((dir / "LIST.TXT").c_str(), file), 0);
  TextReader reader(file);
  reader.allow_reading_by_place();
  Untold untold;
  ParallelJobs helpers(helpers_for_usable_cpus());
  ListRecords added;
  std::uint64_t rejected_lines = 0;
  std::string err;
  EXPECT_TRUE(convert_list(reader, "LIST.TXT", added, helpers, untold, rejected_lines, &err)) << err;
  if (rejected != nullptr) *rejected = rejected_lines;
  const std::vector<DataRecord> old_records = records_of(old);
  const RunRecords run(old_records, &added);
  std::string out;
  const RecordSink append = [&](std::span<const DataRecord> kept, std::string*) {
    for (const DataRecord& record : kept) out += bytes_of(record);
    return true;
  };
  RewriteCounts counts;
  EXPECT_TRUE(sort_and_rewrite(run, helpers, append, counts, &err)) << err;
  return out;
}

// Random lists with every kind of line a list may hold, and random old files.
class RandomLists {
 public:
  explicit RandomLists(std::uint64_t seed) : random_(seed) {}

  std::string list() {
    std::string text;
    const int lines = below(30);
    for (int i = 0; i < lines; ++i) {
      const int kind = below(100);
      if (kind < 30) {
        text += header();
      } else if (kind < 80) {
        text += value_line();
      } else if (kind < 88) {
        text += pick({"* a comment", "; x 1", "-5", ".5", "(note)", "\x80\x41 1", "_K T", ""});
      } else if (kind < 92) {
        text += std::string(1, "\x02\x01\x1b\x7f"[below(4)]) + byte_run(0, 10);
      } else {
        text += header() + " (" + byte_run(0, 8) + ")";
      }
      text += below(4) == 0 ? "\r\n" : "\n";
    }
    if (below(10) == 0 && !text.empty()) text.pop_back();  // a last line without its line feed
    if (below(12) == 0) text += "\x1a" + header() + "\n 1 2 3\n";  // nothing after a Ctrl-Z counts
    return text;
  }

  // An old data file, of records lists give and of records they do not.
  std::string old_file() {
    std::string file;
    const int records = below(8);
    for (int i = 0; i < records; ++i) {
      std::string record = record_image(word(1, 12), below(5) == 0 ? "" : word(0, 4),
                                        value_text(), byte_run(0, 25));
      const int flaw = below(6);
      if (flaw == 0) record[below(54)] = static_cast<char>(below(256));           // any byte
      if (flaw == 1) {
        const auto length = static_cast<std::size_t>(below(14));
        record.replace(0, length, length, 'K');  // a key without its zero byte, or over its text
      }
      if (flaw == 2) record.replace(28, 26, byte_run(26, 26));                     // any label
      if (flaw == 3) record.replace(13, 5, "9999");                                // the drop mark
      record.resize(kRecordSize, '\0');
      file += record;
    }
    if (below(10) == 0) file += byte_run(1, 53);
    return file;
  }

  int below(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }

 private:
  template <std::size_t N>
  std::string pick(const char* const (&choices)[N]) {
    return choices[below(N)];
  }

  // A byte of each class a list may hold: letters, digits, punctuation with
  // the characters the format gives a meaning, white space, control bytes,
  // bytes from 0x80, and now and then a carriage return (a zero byte would
  // make the list no text).
  char any_byte() {
    switch (below(10)) {
      case 0:
      case 1:
        return "ABCXYZabcxyz"[below(12)];
      case 2:
        return static_cast<char>('0' + below(10));
      case 3:
        return "()'-.,;*_\\\"!~/"[below(14)];
      case 4:
        return " \t\v\f"[below(4)];
      case 5:
        return static_cast<char>(1 + below(31));
      case 6:
        return static_cast<char>(0x80 + below(128));
      case 7:
        return '\r';
      default:
        return static_cast<char>(0x20 + below(95));
    }
  }
  std::string byte_run(int least, int most) {
    std::string text;
    const int length = least + below(most - least + 1);
    for (int i = 0; i < length; ++i) {
      char c = any_byte();
      if (c == '\n' || c == '\x1a') c = 'n';
      text += c;
    }
    return text;
  }
  // A word: no white space in it.
  std::string word(int least, int most) {
    std::string text = byte_run(least, most);
    for (char& c : text) {
      if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\0') c = 'w';
    }
    return text;
  }

  std::string separator() { return std::string(1 + below(2), below(3) == 0 ? '\t' : ' '); }

  std::string header() {
    std::string key = word(0, 14);  // now and then too long
    key.insert(0, 1, below(10) == 0 ? "_(\x80"[below(3)] : "AbZ09k"[below(6)]);
    switch (below(4)) {
      case 0:
        return key + (below(2) == 0 ? separator() : "");
      case 1:
        return key + separator() + (below(8) == 0 ? "9999" : word(1, 5)) + (below(2) == 0 ? separator() : "");
      default:
        return key + separator() + (below(8) == 0 ? "9999" : word(1, 5)) + separator() + byte_run(1, 30);
    }
  }

  std::string number() {
    char text[64];
    switch (below(9)) {
      case 0:
        return std::to_string(below(1000));
      case 1:
        std::snprintf(text, sizeof text, "%.*f", below(7), random_() % 1'000'000'000 / 1000.0);
        return text;
      case 2:
        std::snprintf(text, sizeof text, "%.*f", 1 + below(12), (random_() % 1'000'000) / 1e6);
        return text;
      case 3:
        std::snprintf(text, sizeof text, "%.*f", below(3), (random_() % 100'000'000) / 100.0);
        return text;
      case 4:
        return std::to_string(below(10)) + "e" + std::to_string(below(8) - 2);
      case 5:
        return pick({"0x10", "1e999", "9999999", "999999.97", "1000.125", "0.000125", "14.075abc",
                     "00000000000000000000014.075", "1.5e-300", "999.9999"});
      case 6:
        std::snprintf(text, sizeof text, "%.9g", std::ldexp(1.0, below(40) - 20) * (1 + below(1000)));
        return text;
      default:
        std::snprintf(text, sizeof text, "%u.%03u", static_cast<unsigned>(below(1000)),
                      static_cast<unsigned>(below(1000)));
        return text;
    }
  }

  std::string value_line() {
    std::string line(1, below(6) == 0 ? "\t\v\f"[below(3)] : ' ');
    if (below(20) == 0) line += ' ';  // two white-space characters: no values
    const int numbers = 1 + below(6);
    for (int i = 0; i < numbers; ++i) {
      if (i > 0) line += pick({" ", " ", " ", "'", "  ", " x"});
      line += number();
    }
    return line;
  }

  std::string value_text() {
    switch (below(5)) {
      case 0:
        return pick({"1000", " 500.0", "abc", "", "432123.42", "999999.99", "1e3", "-5.00", "  12.5"});
      default: {
        std::array<char, 10> field;
        set_value_text(field, static_cast<std::uint32_t>(random_() % 100'000'000));
        return std::string(field_text(field));
      }
    }
  }

  std::mt19937_64 random_;
};

// Tries to make `record` from a list: a header line of its fields as they
// stand, as far as they are not empty, and a value line of the numbers that
// might give its value. The record is made when one of them gives it.
bool some_list_gives(const Scratch& dir, const DataRecord& record) {
  const std::string key(field_text(record.key)), tag(field_text(record.tag)),
      label(field_text(record.label)), value(field_text(record.value));
  std::string list;
  if (!key.empty()) list = key + (tag.empty() ? "" : " " + tag + (label.empty() ? "" : " " + label)) + "\n";
  const double number = parse_decimal_prefix(value);
  std::vector<std::string> tries = {value.substr(std::min(value.size(), value.find_first_not_of(' ')))};
  for (int digits = 0; digits <= 12; ++digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, number);
    tries.emplace_back(text);
    std::snprintf(text, sizeof text, "%.*f", digits + 3, number / 1000);
    tries.emplace_back(text);
  }
  std::string numbers;
  for (const std::string& token : tries) {
    // Only what a value line takes as a number.
    if (token.empty() || !is_c_digit(token[0]) || token.find_first_of(" '") != std::string::npos) continue;
    numbers += (numbers.empty() ? "" : " ") + token;
  }
  list += " " + numbers + "\n";
  const std::string made = converted(dir, "", list);
  for (const DataRecord& r : records_of(made)) {
    if (bytes_of(r) == bytes_of(record)) return true;
  }
  return false;
}

// The number in a report line "record N: ...", or 0.
std::size_t reported_record(std::string_view line) {
  if (!line.starts_with("record ")) return 0;
  return std::stoul(std::string(line.substr(7)));
}

TEST(ListRoundTrip, ThousandsOfRandomListsAndOldFiles) {
  // On one CPU, as on a machine with one: thousands of runs each starting
  // helpers would time the machine's thread start-up, not the tool. The
  // helpers' part is in the round trip through the built tools below. The
  // CPU it runs on now, rather than the first, which other tests pin to.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<unsigned>(std::max(0, sched_getcpu())), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  Scratch dir;
  RandomLists random(20261224);
  std::size_t reported_rounds = 0, records_seen = 0;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    // Old records from elsewhere, from a list, or none.
    const int origin = random.below(3);
    const std::string old = origin == 0 ? random.old_file() : origin == 1 ? converted(dir, "", random.list()) : "";
    const std::string list = random.list();
    const std::string file = converted(dir, old, list);
    records_seen += file.size() / kRecordSize;

    const Listed listed = list_of(file);
    ASSERT_TRUE(listed.written);
    std::string kept;
    std::vector<bool> left_out(file.size() / kRecordSize);
    for (const std::string& report : listed.reports) {
      const std::size_t number = reported_record(report);
      ASSERT_GT(number, 0u) << report;
      left_out[number - 1] = true;
    }
    const std::vector<DataRecord> records = records_of(file);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!left_out[i]) kept += bytes_of(records[i]);
    }
    // Nothing is left out of what lists alone made.
    if (origin != 0) {
      EXPECT_EQ(listed.reports, std::vector<std::string>{}) << "list:\n" << list;
    }
    if (!listed.reports.empty()) ++reported_rounds;

    // The list converts to the file, but for the records left out, with
    // either line end.
    std::uint64_t rejected = 0;
    EXPECT_EQ(converted(dir, "", listed.list, &rejected), kept) << "list:\n" << listed.list;
    EXPECT_EQ(rejected, 0u);
    std::string dos;
    for (const char c : listed.list) dos += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(converted(dir, "", dos), kept);

    // Every record left out is one that no list tried gives.
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (left_out[i]) {
        EXPECT_FALSE(some_list_gives(dir, records[i])) << "record " << i + 1 << ": " << bytes_of(records[i]);
      }
    }
  }
  // The rounds have reached both kinds of file.
  EXPECT_GT(reported_rounds, 100u);
  EXPECT_GT(records_seen, 10000u);
}

// A file in order is looked at and written as a list in chunks of whole
// keys concurrently: the same list and the same findings on any number of
// helpers, keys with records on both sides of where chunks are cut, every
// stage of set fields, duplicates and records no list gives among them; and
// the list converts to the file but for the records named.
TEST(WriteList, AFileInOrderGivesTheSameListOnAnyNumberOfHelpers) {
  std::mt19937 random(31);
  std::string file = record_image("", "", "   1.00", "") + record_image("", "", "   2.00", "");
  for (int key = 0; file.size() < 200000 * kRecordSize; ++key) {
    char name[16];
    std::snprintf(name, sizeof name, "K%06d", key);
    const int records = 1 + static_cast<int>(random() % 12);
    for (int r = 0; r < records; ++r) {
      const std::string value = std::to_string(1000 + r * 10 + random() % 5) + ".00";
      const unsigned kind = random() % 40;
      std::string record = kind == 0   ? record_image(name, "", value, "")
                           : kind == 1 ? record_image(name, "T1", value, "")
                                       : record_image(name, kind % 3 == 0 ? "T1" : "T2", value,
                                                      kind % 5 == 0 ? "label two" : "label one");
      if (kind == 2) record[40] = 'x';                           // bytes after a label's zero byte
      if (kind == 3) file += record_image(name, "T9", value, "older");  // a duplicate of the next
      file += record;
    }
  }
  std::vector<Listed> listed;
  // The last, the file with a record no list gives at its end, out of order,
  // is written in turn, record by record.
  for (const unsigned count : {0u, 1u, 7u, 7u}) {
    const std::vector<DataRecord> records =
        records_of(listed.size() < 3 ? file : file + record_image("", "T", "   3.00", ""));
    ParallelJobs helpers(count);
    Listed& one = listed.emplace_back();
    std::string err;
    one.written = write_list(
        records, 0, helpers, [&](std::string_view text) { one.list.append(text); },
        [&](std::string_view line) { one.reports.emplace_back(line); }, &err);
    ASSERT_TRUE(one.written) << err;
  }
  EXPECT_TRUE(listed[1].list == listed[0].list);
  EXPECT_TRUE(listed[2].list == listed[0].list);
  EXPECT_EQ(listed[1].reports, listed[0].reports);
  EXPECT_EQ(listed[2].reports, listed[0].reports);
  EXPECT_GT(listed[0].reports.size(), 1000u);
  EXPECT_TRUE(listed[3].list == listed[0].list);
  EXPECT_EQ(listed[3].reports.size(), listed[0].reports.size() + 2);

  std::vector<bool> left_out(file.size() / kRecordSize);
  for (const std::string& report : listed[0].reports) left_out[reported_record(report) - 1] = true;
  std::string kept;
  for (std::size_t i = 0; i < left_out.size(); ++i) {
    if (!left_out[i]) kept += file.substr(i * kRecordSize, kRecordSize);
  }
  Scratch dir;
  EXPECT_TRUE(converted(dir, "", listed[0].list) == kept);
}

// The same through the built tools, as a user runs them: dromel makes the
// file from a list, on an old file or none; dromel-dump --list writes it as
// a list, naming what it leaves out on standard error; and dromel -n of
// that list, in an empty folder, makes the file again but for those.
TEST(ListRoundTrip, ThroughTheBuiltTools) {
  RandomLists random(1992);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Scratch first, second;
    const std::string old = round % 2 == 0 ? random.old_file() : "";
    if (!old.empty()) first.write("DROMEL.DAT", old);
    first.write("LIST.TXT", random.list());
    const dromel_test::RunResult made =
        dromel_test::run_dromel(first.path(), "", {.args = {old.empty() ? "-nq" : "-aq", "LIST.TXT"}});
    ASSERT_TRUE(made.status == 0 || made.status == 3) << made.err;
    const std::string file = first.read("DROMEL.DAT");

    const dromel_test::RunResult dump = dromel_test::run_dromel(
        first.path(), "", {.binary = dromel_test::kDromelDump, .args = {"--list"}});
    const Listed listed = list_of(file);
    EXPECT_EQ(dump.out, listed.list);
    std::string reports;
    for (const std::string& report : listed.reports) {
      std::string shown;
      append_shown("DROMEL.DAT: " + report, shown);
      reports += shown + "\n";
    }
    EXPECT_EQ(dump.err, reports);
    EXPECT_EQ(dump.status, listed.reports.empty() ? 0 : 1);

    std::string kept;
    std::vector<bool> left_out(file.size() / kRecordSize);
    for (const std::string& report : listed.reports) {
      if (const std::size_t number = reported_record(report)) left_out[number - 1] = true;
    }
    for (std::size_t i = 0; i < left_out.size(); ++i) {
      if (!left_out[i]) kept += file.substr(i * kRecordSize, kRecordSize);
    }
    second.write("LIST.TXT", dump.out);
    const dromel_test::RunResult again =
        dromel_test::run_dromel(second.path(), "", {.args = {"-nq", "LIST.TXT"}});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(second.read("DROMEL.DAT"), kept);
    if (old.empty()) {
      EXPECT_EQ(second.read("DROMEL.DAT"), file);
    }
  }
}

}  // namespace
