// The syntax of a list's lines, which needs no file: how a line is
// classed, how a header line fills the record image, how a value line is cut
// into numbers, and how a number becomes the text of the value field.
#include "list/list_syntax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reference_value.h"

namespace {

using namespace std::string_literals;
using dromel_test::reference_value_text;

// ---------------------------------------------------------------- line class

TEST(ClassifyLine, ByFirstCharacter) {
  struct Case {
    std::string line;
    LineClass expected;
  };
  const Case cases[] = {
      {"K1 T1 label", LineClass::header},
      {"A", LineClass::header},
      {"Z", LineClass::header},
      {"a", LineClass::header},
      {"z", LineClass::header},
      {"0", LineClass::header},
      {"9 x", LineClass::header},
      {" 14.075", LineClass::values},
      {"\t14.075", LineClass::values},
      {"\v1", LineClass::values},
      {"\f1", LineClass::values},
      {"\r1", LineClass::values},
      {"\n", LineClass::values},
      {" ", LineClass::values},
      {"", LineClass::ignored},
      {"* comment", LineClass::ignored},
      {"; comment", LineClass::ignored},
      {"-5", LineClass::ignored},
      {"+5", LineClass::ignored},
      {".5", LineClass::ignored},
      {"(x)", LineClass::ignored},
      {"_key", LineClass::ignored},
      {"@", LineClass::ignored},
      {"[", LineClass::ignored},
      {"`", LineClass::ignored},
      {"{", LineClass::ignored},
      {"/", LineClass::ignored},
      {":", LineClass::ignored},
      {"~", LineClass::ignored},
      {"\x1b[", LineClass::ignored},
      {"\x01", LineClass::ignored},
      {"\x7f", LineClass::ignored},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_line(c.line), c.expected) << "line \"" << c.line << "\"";
  }
}

TEST(ClassifyLine, BytesFrom0x80AreIgnoredWhateverTheyLookLikeInACodePage) {
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    const std::string line = std::string(1, static_cast<char>(byte)) + "ABC 1";
    EXPECT_EQ(classify_line(line), LineClass::ignored) << "first byte " << byte;
  }
}

// --------------------------------------------------------------- header scan

DataRecord image_of(std::string_view key, std::string_view tag, std::string_view label) {
  DataRecord image{};
  set_field(image.key, key);
  set_field(image.tag, tag);
  set_field(image.label, label);
  set_field(image.value, "   1.00");
  return image;
}

std::string fields(const DataRecord& r) {
  return "key \"" + std::string(field_text(r.key)) + "\" tag \"" + std::string(field_text(r.tag)) +
         "\" label \"" + std::string(field_text(r.label)) + "\" value \"" +
         std::string(field_text(r.value)) + "\"";
}

TEST(ScanHeader, FillsTheFieldsItFindsAndKeepsTheRest) {
  struct Case {
    std::string line;
    std::string key, tag, label;  // expected, starting from OLDKEY OLD "Old label"
  };
  const Case cases[] = {
      {"K1 T1 First label (note)", "K1", "T1", "First label "},
      {"K1 T1 First label", "K1", "T1", "First label"},
      {"K1 T1 label with trailing   ", "K1", "T1", "label with trailing   "},
      {"K1 T1 Label   (x)", "K1", "T1", "Label   "},
      {"K1 T1 a(b(c", "K1", "T1", "a"},
      // One word changes the key alone.
      {"K2", "K2", "OLD", "Old label"},
      {"K2   ", "K2", "OLD", "Old label"},
      // Ending after the tag, or "(" right after it, keeps the old label.
      {"K2 T2", "K2", "T2", "Old label"},
      {"K2 T2   ", "K2", "T2", "Old label"},
      {"K2 T2 (note)", "K2", "T2", "Old label"},
      {"K2 T2   (note)", "K2", "T2", "Old label"},
      {"K2 T(x)", "K2", "T(x)", "Old label"},
      // Any white space separates the words; white space before the label is skipped.
      {"K3\tT3\tTabbed label", "K3", "T3", "Tabbed label"},
      {"K3 \v\f T3 \t  Label", "K3", "T3", "Label"},
      {"K3\t\tT3", "K3", "T3", "Old label"},
      // White space inside the label stays.
      {"K3 T3 a\tb c", "K3", "T3", "a\tb c"},
      // The label is cut after 25 characters.
      {"K4 T4 1234567890123456789012345", "K4", "T4", "1234567890123456789012345"},
      {"K4 T4 12345678901234567890123456789", "K4", "T4", "1234567890123456789012345"},
      {"K4 T4 123456789012345678901234(x)", "K4", "T4", "123456789012345678901234"},
      {"K4 T4 " + std::string(500, 'L'), "K4", "T4", std::string(25, 'L')},
      // Words of the longest length that fits.
      {"ABCDEFGHIJKL TTTT label", "ABCDEFGHIJKL", "TTTT", "label"},
      {"K5 9999 Dropped", "K5", "9999", "Dropped"},
      // Bytes from 0x80 are kept as they are.
      {"K\xe9 T\xfc L\xa0\xff", "K\xe9", "T\xfc", "L\xa0\xff"},
  };
  for (const Case& c : cases) {
    DataRecord image = image_of("OLDKEY", "OLD", "Old label");
    EXPECT_EQ(scan_header(c.line, image), HeaderScan::accepted) << c.line;
    const DataRecord expected = image_of(c.key, c.tag, c.label);
    EXPECT_EQ(std::memcmp(&image, &expected, sizeof image), 0)
        << "line \"" << c.line << "\"\n got      " << fields(image) << "\n expected "
        << fields(expected);
  }
}

TEST(ScanHeader, ClearsWhatALongerEarlierTextLeftInAField) {
  DataRecord image = image_of("LONGKEY12345", "TTTT", "A label of 25 characters!");
  ASSERT_EQ(scan_header("K T L", image), HeaderScan::accepted);
  const DataRecord expected = image_of("K", "T", "L");
  EXPECT_EQ(std::memcmp(&image, &expected, sizeof image), 0) << fields(image);
}

TEST(ScanHeader, AWordTooLongForItsFieldRejectsTheWholeLine) {
  struct Case {
    std::string line;
    HeaderScan expected;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLM T1 label", HeaderScan::key_too_long},
      {"ABCDEFGHIJKLM", HeaderScan::key_too_long},
      {std::string(300, 'K') + " T1 label", HeaderScan::key_too_long},
      {"K1 TTTTT label", HeaderScan::tag_too_long},
      {"K1 TTTTT", HeaderScan::tag_too_long},
      {"K1\t99999 label", HeaderScan::tag_too_long},
      {"ABCDEFGHIJKLM TTTTT label", HeaderScan::key_too_long},
  };
  for (const Case& c : cases) {
    DataRecord image = image_of("OLDKEY", "OLD", "Old label");
    const DataRecord before = image;
    EXPECT_EQ(scan_header(c.line, image), c.expected) << c.line;
    EXPECT_EQ(std::memcmp(&image, &before, sizeof image), 0)
        << "line \"" << c.line << "\" changed the image: " << fields(image);
  }
}

// -------------------------------------------------------------- value tokens

std::vector<std::string> tokens_of(std::string_view line) {
  std::vector<std::string> tokens;
  for_each_value_token(line, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

TEST(ValueTokens, NumbersLeftOutAreNamedAndNotesAreNot) {
  struct Case {
    std::string line;
    std::string warning;  // "" for none
  };
  const Case cases[] = {
      // A decimal comma, two spaces, a tab, a sign, a point.
      {" 14,075 7,040", "\",075\" left out after 14: a number ends at \",\""},
      {" 1  2 3", "\" 2 3\" left out after 1: a value line ends at a second space"},
      {" 1\t2", "\"\t2\" left out after 1: a number ends at a tab"},
      {" 5 -3", "\"-3\" left out after 5: a value line ends at \"-\""},
      {" 5 +3", "\"+3\" left out after 5: a value line ends at \"+\""},
      {" 5 .5", "\".5\" left out after 5: a value line ends at \".\""},
      {" 1.5.3", "\".3\" left out after 1.5: a number ends at \".\""},
      {" 1-2 3", "\"-2\" left out after 1: a number ends at \"-\""},
      {" 1'\t2", "\"\t2\" left out after 1: a value line ends at a tab"},
      {" 1' 2", "\" 2\" left out after 1: a value line ends at a space"},
      {" 2e5x 1 -.5", "\"-.5\" left out after 1: a value line ends at \"-\""},
      {" 1,000,000", "\",000,000\" left out after 1: a number ends at \",\""},
      {" 1 2 3 4 5 6 7 8 9 10 11 12  13 14 15 16 17 18 19 20",
       "\" 13 14 15 16 17 18 19 20\" left out after 12: a value line ends at a second space"},
      {" 1 2 3 4 5 6 7 8 9 10 11 12  13 14 15 16 17 18 19 20 21 22 23 24",
       "\" 13 14 15 16 17 18 19 20...\" left out after 12: a value line ends at a second space"},
      // Only the first of a line is named.
      {" 1,5 2,5  3", "\",5\" left out after 1: a number ends at \",\""},
      // Nothing taken at all.
      {"  14.075", "\" 14.075\" left out: a value line's first number stands right after its first character"},
      {"\t\t14", "\"\t14\" left out: a value line's first number stands right after its first character"},
      {" .5", "\".5\" left out: a value line ends at \".\""},
      {" -5", "\"-5\" left out: a value line ends at \"-\""},
      // What starts no number is a note, as lists have always had.
      {" 14.075 7.040  checked", ""},
      {" 14.075 7.040 (kg)", ""},
      {" 9 10kg 11", ""},
      {" 14.075abc", ""},
      {" 0x10", ""},
      {" 1e", ""},
      {" 1e5 2E-3 3.5e+2", ""},
      {" 1 2 3", ""},
      {" 1'2'3", ""},
      {" 1 2 ", ""},
      {" 1 2  ", ""},
      {" 1 -", ""},
      {" 1,", ""},
      {" 12/03 5", ""},
      {"   ", ""},
      {" ", ""},
      {" 1''2", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(numbers_left_out(c.line), c.warning) << c.line;
}

TEST(ValueTokens, SeparatedByExactlyOneSpaceOrApostrophe) {
  using Tokens = std::vector<std::string>;
  struct Case {
    std::string line;
    Tokens expected;
  };
  const Case cases[] = {
      {" 14.075 7.040 3.5", {"14.075", "7.040", "3.5"}},
      {" 14.075  7.040", {"14.075"}},
      {" 14.075'7.040", {"14.075", "7.040"}},
      {" 14.075' 7.040", {"14.075"}},
      {" 7.040 abc 3.5", {"7.040"}},
      {"  14.075", {}},
      {" .5", {}},
      {" -5", {}},
      {" +5", {}},
      {" ", {}},
      {"", {}},
      {"\t14.075", {"14.075"}},
      {"\t14.075\t7.040", {"14.075\t7.040"}},
      {" 14.075abc 7", {"14.075abc", "7"}},
      {" 1e5 2E-3", {"1e5", "2E-3"}},
      {" 0x10", {"0x10"}},
      {" 3.5 ", {"3.5"}},
      {" 3.5'", {"3.5"}},
      {" 3.5''4", {"3.5"}},
      {" 1 2 3 4 5 6 7 8 9", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      // The first character is skipped whatever it is.
      {"x1 2", {"1", "2"}},
      {"11 2", {"1", "2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(c.line), c.expected) << "line \"" << c.line << "\"";
  }
}

TEST(ValueTokens, ALongLineGivesEveryToken) {
  std::string line = " ";
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    expected.push_back(std::to_string(1000 + i));
    line += expected.back();
    line += i % 3 == 0 ? '\'' : ' ';
  }
  line.pop_back();
  EXPECT_EQ(tokens_of(line), expected);
}

// --------------------------------------------------------------- value field

// What format_value gives: the field's text, or "rejected".
std::string formatted(std::string_view token) {
  std::array<char, 10> field;
  field.fill('#');
  if (!format_value(token, field)) return "rejected";
  const std::string_view text = field_text(field);
  for (std::size_t i = text.size(); i < field.size(); ++i) {
    if (field[i] != '\0') return "byte " + std::to_string(i) + " after the text is not cleared";
  }
  return std::string(text);
}

TEST(FormatValue, ScaledSinglePrecisionAsFixedPointText) {
  struct Case {
    std::string token, expected;
  };
  const Case cases[] = {
      {"14.075", "14075.00"},
      {"7.040", "7040.00"},
      {"3.5", "3500.00"},
      {"0.5", " 500.00"},
      {"0", "   0.00"},
      {"0x10", "   0.00"},
      {"1000", "1000.00"},
      {"1296.55", "1296.55"},
      {"999.99", "999990.00"},
      {"14.0755", "14075.50"},
      {"432.1234", "432123.41"},
      {"10368.115", "10368.12"},
      // Whatever follows the number is ignored.
      {"14.075abc", "14075.00"},
      {"3.5\t7", "3500.00"},
      {"5.", "5000.00"},
      {"5.e1", "50000.00"},
      {"1e3", "1000.00"},
      {"1e", "1000.00"},
      {"1e+", "1000.00"},
      {"0.001", "   1.00"},
      {"1e-50", "   0.00"},
      {"1e-400", "   0.00"},
      {"999.999", "999999.00"},
      {"999999.9", "999999.88"},
      {"00000000000000000000003.5", "3500.00"},
      {"3.50000000000000000000000000000001", "3500.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatted(c.token), c.expected) << "token " << c.token;
}

TEST(FormatValue, RejectsWhatDoesNotFitTheField) {
  const char* const tokens[] = {
      "999999.995", "999999.996", "1000000", "1234567.5", "9999999",   "10000000",
      "1e7",        "1e10",       "1e38",    "3.4e38",    "1e39",      "3.5e38",
      "1e308",      "1e309",      "1e400",   "1e99999",   "9999999999999999999999999999"};
  for (const char* token : tokens) EXPECT_EQ(formatted(token), "rejected") << "token " << token;
}

TEST(FormatValue, AnExactHalfCentRoundsUp) {
  struct Case {
    std::string token, expected;
  };
  const Case cases[] = {
      // Halves from 1000 up, where the value is not scaled.
      {"1000.125", "1000.13"},
      {"1000.375", "1000.38"},
      {"1000.625", "1000.63"},
      {"1000.875", "1000.88"},
      {"1001.625", "1001.63"},
      {"1296.375", "1296.38"},
      {"2048.125", "2048.13"},
      {"99999.625", "99999.63"},
      {"524288.125", "524288.13"},
      // Values below 1000 whose product with 1000 is such a half.
      {"0.000125", "   0.13"},
      {"0.000375", "   0.38"},
      {"0.000625", "   0.63"},
      {"0.000875", "   0.88"},
      {"2.048125", "2048.13"},
      // Next to the 1000 boundary, scaled below it and not above.
      {"0.999125", " 999.13"},
      {"0.999625", " 999.63"},
      {"999.000125", "999000.13"},
      {"999.999625", "999999.63"},
      {"1000.0625", "1000.06"},
      // Just either side of a half.
      {"1000.124939", "1000.12"},
      {"1000.125061", "1000.13"},
      {"0.0001249", "   0.12"},
      // The largest values the field holds.
      {"999999.125", "999999.13"},
      {"999999.375", "999999.38"},
      {"999999.625", "999999.63"},
      {"999999.875", "999999.88"},
      {"999999.9375", "999999.94"},
      {"999.999875", "999999.88"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatted(c.token), c.expected) << "token " << c.token;
    EXPECT_EQ(reference_value_text(c.token), c.expected) << "reference for token " << c.token;
  }
}

TEST(FormatValue, AgreesWithTheReferenceOnRandomNumbers) {
  std::mt19937_64 random(20240601);
  auto digits = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
    return text;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string token;
    switch (random() % 5) {
      case 0:  // a few digits each side of the point, as lists have them
        token = digits(1 + random() % 4) + "." + digits(1 + random() % 5);
        break;
      case 1:  // near the top of the field
        token = digits(6) + "." + digits(1 + random() % 4);
        token[0] = static_cast<char>('1' + random() % 9);
        break;
      case 2: {  // any single-precision number that formats as a plain value
        const float f = std::uniform_real_distribution<float>(0.0f, 2e6f)(random);
        char text[64];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
        token = text;
        break;
      }
      case 3: {  // exact halves of a cent, or their thousandths
        static const char* const kHalves[] = {"125", "375", "625", "875"};
        token = (random() % 2 ? std::to_string(1000 + random() % 999000) + "."
                              : digits(1 + random() % 3) + "." + digits(3)) +
                kHalves[random() % 4];
        break;
      }
      default:  // exponents
        token = digits(1 + random() % 3) + "." + digits(random() % 4) + "e" +
                (random() % 2 ? "-" : "") + std::to_string(random() % 8);
        break;
    }
    if (token[0] < '0' || token[0] > '9') continue;
    ASSERT_EQ(formatted(token), reference_value_text(token)) << "token " << token;
  }
}

TEST(FormatValue, AgreesWithTheReferenceAtHalvesAndAtTheTopOfTheField) {
  // Half-cent ties, where the rounding of the last digit decides the text, and
  // numbers next to the largest one whose text fits.
  const char* const tokens[] = {
      "1000.125",   "1000.375",   "1000.625",   "1000.875",  "2048.125",   "524288.125",
      "0.000125",   "0.125",      "0.0625",     "0.5000625", "131072.03125", "0.000005",
      "0.000001",   "2E-3",       "999.99999",  "999.999995", "999999.9375", "999999.96875",
      "999999.969", "999999.99",  "999999.994", "999999.5",  "999999.875",  "1e6"};
  for (const char* token : tokens) {
    EXPECT_EQ(formatted(token), reference_value_text(token)) << "token " << token;
  }
}

}  // namespace
