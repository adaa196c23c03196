// The record layout and order: reading a field's text, storing one, reading a
// value field as a number, and the order the sort pass puts records in.
#include "record/data_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

using namespace std::string_literals;

// ------------------------------------------------------------ field access

TEST(FieldText, EndsAtTheZeroByteOrAtTheFieldsLastByte) {
  // All five bytes can be text: the last case has no zero byte, so the array's size has to stop
  // the reading. In "A\0BCD" the first zero byte ends the text and the bytes after it are ignored.
  std::array<char, 5> field = {'9', '9', '9', '9', '\0'};
  EXPECT_EQ(field_text(field), "9999");
  field = {'A', '\0', 'B', 'C', 'D'};
  EXPECT_EQ(field_text(field), "A");
  field = {'\0', 'B', 'C', 'D', 'E'};
  EXPECT_EQ(field_text(field), "");
  field = {'9', '9', '9', '9', '9'};
  EXPECT_EQ(field_text(field), "99999");
}

TEST(SetField, StoresTheTextAndClearsEveryByteAfterIt) {
  std::array<char, 10> field;
  // The filler makes any byte that set_field leaves untouched visible in the comparisons below,
  // which look at all ten bytes and not just the text.
  field.fill('#');
  set_field(field, "   0.00");
  EXPECT_EQ(std::string(field.data(), field.size()), "   0.00\0\0\0"s);
  // Nine characters are the longest text that still leaves room for a zero byte in a field of ten.
  set_field(field, "123456789");
  EXPECT_EQ(std::string(field.data(), field.size()), "123456789\0"s);
  set_field(field, "");
  EXPECT_EQ(std::string(field.data(), field.size()), std::string(10, '\0'));
}

TEST(DropMark, IsExactlyTheFourDigitsAndTheZeroByte) {
  DataRecord record{};
  set_field(record.tag, "9999");
  EXPECT_TRUE(has_drop_mark(record));
  // "99990" begins with the mark but has a digit where the zero byte belongs, so comparing only
  // four bytes would wrongly accept it.
  for (const std::string& tag : {"999"s, "9998"s, "99990"s, " 9999"s, ""s, "T1"s}) {
    // The bytes are placed by hand because "99990" fills the whole field; the memset after it then
    // clears 5 - 5 = 0 bytes.
    std::memcpy(record.tag.data(), tag.data(), tag.size());
    std::memset(record.tag.data() + tag.size(), 0, record.tag.size() - tag.size());
    EXPECT_FALSE(has_drop_mark(record)) << "tag \"" << tag << "\"";
  }
  set_field(record.tag, "T1");
  set_field(record.tag, kDropMark);
  EXPECT_EQ(std::string(record.tag.data(), 5), "9999\0"s);
}

// The three sizes pin a record to 54 bytes: 108 bytes hold exactly two, 110 hold two with two
// bytes left over, and 53 are one byte short of a single record.
TEST(AsRecords, TrailingBytesBelongToNoRecord) {
  std::vector<std::byte> bytes(110);
  EXPECT_EQ(as_records(bytes).size(), 2u);
  bytes.resize(108);
  EXPECT_EQ(as_records(bytes).size(), 2u);
  bytes.resize(53);
  EXPECT_EQ(as_records(bytes).size(), 0u);
}

// --------------------------------------------------------- value as number

TEST(ParseDecimalPrefix, ReadsTheLongestDecimalNumberAtTheStart) {
  struct Case {
    std::string text;
    // A text without a number also gives 0.0, so the result alone can't tell "abc" from "0".
    double expected;
  };
  // An exponent counts only if it has a digit, so "1e+" is 1, and a mantissa needs a digit on one
  // side of the point, so ".e5" is 0. Range depends on digits and exponent together: 400 zeros
  // after the point, then "1e401", make 10^-401 * 10^401 = 1. Ties round to the even neighbour:
  // 9007199254740993 lies halfway between ...992 and ...994 and becomes ...992, while ...995
  // becomes ...996.
  const Case cases[] = {
      {"14075.00", 14075.0},
      {" 500.00", 500.0},
      {"   0.00", 0.0},
      {"500.0", 500.0},
      {"-0", 0.0},
      {"-12.5", -12.5},
      {"+12.5", 12.5},
      {"\t\n\v\f\r 7", 7.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1.5e-1", 0.15},
      {".5e1", 5.0},
      {"5.e1", 50.0},
      {"1e", 1.0},
      {"1e+", 1.0},
      {"1e-x", 1.0},
      {"12abc", 12.0},
      {"1.2.3", 1.2},
      {"1 2", 1.0},
      {"1,5", 1.0},
      {"", 0.0},
      {"   ", 0.0},
      {"abc", 0.0},
      {".", 0.0},
      {"-", 0.0},
      {"+-1", 0.0},
      {"- 1", 0.0},
      {".e5", 0.0},
      {"e5", 0.0},
      // No hexadecimal, infinity or NaN forms: only the leading "0" counts.
      {"0x10", 0.0},
      {"0X1p4", 0.0},
      {"inf", 0.0},
      {"-infinity", 0.0},
      {"nan", 0.0},
      {"NAN(123)", 0.0},
      // Out of range.
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e99999999999999999999", HUGE_VAL},
      {"1" + std::string(400, '0'), HUGE_VAL},
      {"1e-400", 0.0},
      {"-1e-400", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"0e99999", 0.0},
      {"0." + std::string(400, '0') + "1e401", 1.0},
      {std::string(400, '0') + "1", 1.0},
      {"0.0001e310", 1e306},
      {"1e308", 1e308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      // Long mantissas are rounded once, correctly.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"0.1000000000000000055511151231257827", 0.1},
      {"12345678901234567890123", 1.2345678901234568e22},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
  };
  for (const Case& c : cases) {
    // The comparison is exact, with no tolerance, though -0.0 equals 0.0, so the sign of a zero is
    // not checked.
    EXPECT_EQ(parse_decimal_prefix(c.text), c.expected) << "text \"" << c.text << "\"";
  }
}

// In each case the characters behind the view would change the number, so a parser that runs on to
// the string's zero byte fails: "1e" followed by the hidden 5 would give 100000 instead of 1.
TEST(ParseDecimalPrefix, ReadsOnlyTheTextItIsGiven) {
  const std::string text = "12345";
  EXPECT_EQ(parse_decimal_prefix(std::string_view(text).substr(0, 2)), 12.0);
  const std::string exponent = "1e5";
  EXPECT_EQ(parse_decimal_prefix(std::string_view(exponent).substr(0, 2)), 1.0);
  const std::string fraction = "0.5e1";
  EXPECT_EQ(parse_decimal_prefix(std::string_view(fraction).substr(0, 3)), 0.5);
}

// A text made of the characters numbers are made of, mostly well formed.
std::string random_number_text(std::mt19937_64& random) {
  // There is no x, i or n here on purpose of comparison: strtod accepts hexadecimal, infinity and
  // NaN forms that parse_decimal_prefix reads as 0 or as the leading "0". Adding such letters
  // would make the two disagree.
  static const char kAlphabet[] = "0123456789.eE+- \t";
  std::string text;
  auto digits = [&](int count) {
    for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
  };
  // One text in eight is an unstructured mix of up to 11 characters, possibly empty; `sizeof - 1`
  // keeps the alphabet's closing zero byte out of the draw.
  if (random() % 8 == 0) {
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
    return text;
  }
  if (random() % 4 == 0) text += random() % 2 ? " " : "\t";
  if (random() % 3 == 0) text += random() % 2 ? "-" : "+";
  // Drawn once for both sides of the point: eight times in ten each side gets at most 7 digits,
  // otherwise up to 39. Either side may get none, which yields texts such as ".5", "5." and ".".
  const int length_class = static_cast<int>(random() % 10);
  digits(length_class < 8 ? static_cast<int>(random() % 8) : static_cast<int>(random() % 40));
  if (random() % 2) {
    text += '.';
    digits(length_class < 8 ? static_cast<int>(random() % 8) : static_cast<int>(random() % 40));
  }
  if (random() % 3 == 0) {
    text += random() % 2 ? 'e' : 'E';
    if (random() % 2) text += random() % 2 ? "-" : "+";
    const int exponent_class = static_cast<int>(random() % 6);
    // One exponent in six has no digits, four have one or two, and one has three to five, which
    // reaches overflow and underflow.
    digits(exponent_class == 0 ? 0 : exponent_class < 5 ? 1 + random() % 2 : 3 + random() % 3);
  }
  // The extra character may end the number or, if it is a digit, lengthen it.
  if (random() % 4 == 0) text += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return text;
}

TEST(ParseDecimalPrefix, AgreesWithTheCLibraryOnRandomTexts) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 random(77);
  for (int i = 0; i < 300000; ++i) {
    const std::string text = random_number_text(random);
    const double expected = std::strtod(text.c_str(), nullptr);
    const double got = parse_decimal_prefix(text);
    // The first mismatch ends the test. Equal infinities pass, and so do zeros of different sign.
    ASSERT_TRUE(got == expected) << "text \"" << text << "\": got " << got << ", expected "
                                 << expected;
  }
}

TEST(ParseDecimalPrefix, AgreesWithTheCLibraryOnTheTextsOfRandomDoubles) {
  std::mt19937_64 random(78);
  for (int i = 0; i < 100000; ++i) {
    // Random bits spread over the whole range of exponents, subnormal numbers included, where
    // random decimal texts seldom go.
    const double number = std::bit_cast<double>(random());
    // Infinities and NaNs print as words, which strtod understands and parse_decimal_prefix reads
    // as 0.
    if (!std::isfinite(number)) continue;
    char text[64];
    // Seventeen significant digits are enough to identify a double; the other format writes 26, so
    // the parser also has to round digits beyond that. The longest such text has 33 characters and
    // fits the buffer.
    std::snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.25e", number);
    ASSERT_EQ(parse_decimal_prefix(text), std::strtod(text, nullptr)) << "text \"" << text << "\"";
  }
}

// ------------------------------------------------------------- record order

DataRecord record(std::string_view key, std::string_view value, std::string_view tag = "T1",
                  std::string_view label = "label") {
  // Starting from zeros leaves no stray bytes in a record, so cases differ only in the texts
  // passed in.
  DataRecord r{};
  set_field(r.key, key);
  set_field(r.tag, tag);
  set_field(r.value, value);
  set_field(r.label, label);
  return r;
}

// Copies `bytes` into a field without a zero byte after them when they fill it.
template <std::size_t N>
void fill_raw(std::array<char, N>& field, std::string_view bytes) {
  field.fill('\0');
  // With 13 bytes for a key of 13 the copy overwrites every zero from the fill; shorter bytes keep
  // zeros behind them, and longer ones are cut at N.
  std::memcpy(field.data(), bytes.data(), std::min(bytes.size(), N));
}

// Reduces a comparison result to -1, 0 or 1, as the tests rely on its sign and not its size: 7
// gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int sign(int n) { return (n > 0) - (n < 0); }

TEST(CompareRecords, KeyByUnsignedBytesThenValueAsNumber) {
  struct Case {
    DataRecord a, b;
    int expected;  // sign of compare_records(a, b)
    const char* what;
  };
  // "K1" has its zero byte at index 2 and "3500.00" at index 7, so the junk written from 3 and at
  // 8 lies behind both texts.
  DataRecord junk_after_zero = record("K1", "3500.00");
  std::memcpy(junk_after_zero.key.data() + 3, "ZZZZ", 4);
  std::memcpy(junk_after_zero.value.data() + 8, "9", 1);
  // As signed chars, 0x80 would be -128 and sort before "Z", which the high-byte cases rule out.
  // Among the values, 7040.00 against 14075.00 separates number from text: as text "7" would come
  // after "1".
  const Case cases[] = {
      {record("B", "1"), record("a", "1"), -1, "capitals before small letters"},
      {record("AB", "1"), record("ABC", "1"), -1, "a prefix first"},
      {record("", "1"), record("A", "1"), -1, "the empty key first"},
      {record("Z", "1"), record("\x80", "1"), -1, "0x80 after ASCII"},
      {record("z~", "1"), record("z\xff", "1"), -1, "0xFF after ASCII"},
      {record("\x7f", "1"), record("\x80", "1"), -1, "0x7F before 0x80"},
      {record("\x80\xff", "1"), record("\x81", "1"), -1, "high bytes among themselves"},
      {record("K1", "999990.00"), record("K1", "1000.00"), 1, "by number, not by text"},
      {record("K1", "7040.00"), record("K1", "14075.00"), -1, "by number, not by text"},
      {record("K1", " 500.00"), record("K1", "500.0"), 0, "numerically equal"},
      {record("K1", "-0"), record("K1", "0"), 0, "-0 is 0"},
      {record("K1", "abc"), record("K1", "0"), 0, "no number is 0"},
      {record("K1", "0x10"), record("K1", "0"), 0, "no hexadecimal form"},
      {record("K1", "-1"), record("K1", "   0.00"), -1, "negative first"},
      {record("K1", "1e300"), record("K1", "1e400"), -1, "an infinity last"},
      {record("K1", "-1e400"), record("K1", "-1e300"), -1, "a negative infinity first"},
      {record("K1", "1e400"), record("K1", "2e400"), 0, "both infinite"},
      {record("K1", "1e-400"), record("K1", "0"), 0, "too small is 0"},
      {record("K1", "5", "T1", "one"), record("K1", "5", "T2", "two"), 0,
       "tag and label never count"},
      {record("K1", "3500.00", "9999"), record("K1", "3500.00"), 0, "nor does the drop mark"},
      {junk_after_zero, record("K1", "3500.00"), 0, "bytes after the zero byte never count"},
      {record("K2", "1"), record("K1", "999999.99"), 1, "the key decides first"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_records(c.a, c.b)), c.expected) << c.what;
    // Swapping must flip the sign and keep 0 at 0; an order that called each record smaller than
    // the other would be useless for sorting.
    EXPECT_EQ(sign(compare_records(c.b, c.a)), -c.expected) << c.what << " (swapped)";
  }
}

TEST(CompareRecords, AFieldWithoutItsZeroByteEndsAtItsLastByte) {
  // Thirteen bytes of key run straight into the tag, ten bytes of value
  // straight into the label; neither must be read on.
  DataRecord a{}, b{};
  // If the key were read on into the tag, B against C would make these records differ.
  fill_raw(a.key, "AAAAAAAAAAAAA");
  fill_raw(b.key, "AAAAAAAAAAAAA");
  fill_raw(a.tag, "BBBBB");
  fill_raw(b.tag, "CCCCC");
  // Read on into the label, this value would be 00000000015555, that is 15555, instead of the 1
  // that `b` holds.
  fill_raw(a.value, "0000000001");
  fill_raw(b.value, "1");
  fill_raw(a.label, "5555");
  fill_raw(b.label, "7777");
  EXPECT_EQ(compare_records(a, b), 0);

  // Twelve letters and a zero byte are a prefix of the thirteen in `a`, so this record sorts
  // first. The values are equal, so only the key's thirteenth byte decides.
  DataRecord twelve{};
  fill_raw(twelve.key, "AAAAAAAAAAAA");
  fill_raw(twelve.value, "1");
  EXPECT_LT(compare_records(twelve, a), 0);
  EXPECT_GT(compare_records(a, twelve), 0);

  // Only the tenth byte of the value differs, 2 against 1, so a reader that stopped at nine would
  // see 0 in both and call them equal.
  DataRecord larger = a;
  fill_raw(larger.value, "0000000002");
  EXPECT_LT(compare_records(a, larger), 0);
}

}  // namespace
