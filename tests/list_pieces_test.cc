// The list is converted in pieces of about a MiB at once, each not knowing
// what the header lines before it left. Joined, they must give exactly what
// reading the list line by line and converting each line in turn gives: the
// same records, the same rejected lines with the same numbers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.h"
#include "list/list_conversion.h"
#include "list/list_syntax.h"
#include "list/text_reader.h"

namespace {

// A file in memory holding `bytes`, positioned at its start.
os::File memory_file(const std::string& bytes) {
  os::File file(::memfd_create("list", 0));
  if (!file.is_open()) throw std::runtime_error("memfd_create failed");
  const int fd = static_cast<int>(file.native());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return file;
}

struct Converted {
  std::vector<std::string> records;
  std::string diagnostics;
  std::uint64_t rejected_lines = 0;
};

std::string bytes_of(const DataRecord& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

std::string quoted(std::string_view text) {
  return '"' + std::string(text.substr(0, 24)) + (text.size() > 24 ? "..." : "") + "\"";
}

std::string_view first_word(std::string_view line, std::size_t at = 0) {
  std::size_t stop = at;
  while (stop < line.size() && !is_c_space(line[stop])) ++stop;
  return line.substr(at, stop - at);
}

// The conversion the plain way: every line read in turn, and the header
// state carried from line to line.
Converted line_by_line(const std::string& list) {
  const os::File file = memory_file(list);
  TextReader reader(file);
  Converted out;
  DataRecord image{};
  bool rejected = false;
  std::uint64_t left_out = 0;  // value lines that left out numbers
  std::string_view line;
  while (reader.next_line(line)) {
    auto reject = [&](const std::string& reason) {
      out.diagnostics += "LIST.TXT:" + std::to_string(reader.line_number()) + ": " + reason + "\n";
      ++out.rejected_lines;
    };
    if (classify_line(line) == LineClass::header) {
      switch (scan_header(line, image)) {
        case HeaderScan::accepted:
          rejected = false;
          break;
        case HeaderScan::key_too_long:
          rejected = true;
          reject("key " + quoted(first_word(line)) + " longer than 12 characters");
          break;
        case HeaderScan::tag_too_long: {
          rejected = true;
          std::size_t at = first_word(line).size();
          while (at < line.size() && is_c_space(line[at])) ++at;
          reject("tag " + quoted(first_word(line, at)) + " longer than 4 characters");
          break;
        }
      }
    } else if (classify_line(line) == LineClass::values) {
      std::string rejection;
      for_each_value_token(line, [&](std::string_view token) {
        const auto cents = scaled_cents(token);
        if (rejected || !cents) {
          if (rejection.empty()) {
            rejection = "value " + quoted(token) +
                        (rejected ? " follows a rejected header line" : " too large for its field");
          }
          return;
        }
        DataRecord record = image;
        set_value_text(record.value, *cents);
        out.records.push_back(bytes_of(record));
      });
      if (!rejection.empty()) {
        reject(rejection);
      } else if (const std::string warning = numbers_left_out(line); !warning.empty()) {
        if (++left_out <= kShownLeftOut) {
          out.diagnostics += "LIST.TXT:" + std::to_string(reader.line_number()) + ": warning: " + warning + "\n";
        }
      }
    }
  }
  if (left_out > kShownLeftOut) {
    out.diagnostics += "LIST.TXT: warning: " + std::to_string(left_out - kShownLeftOut) + " more\n";
  }
  EXPECT_EQ(reader.error(), 0);
  return out;
}

// What a conversion tells, kept as it is told.
struct KeptReport : ConversionReport {
  std::uint64_t records = 0;
  std::vector<std::pair<std::uint64_t, std::string>> rejected_lines;
  std::string diagnostics;  // every line told, rejected or leaving numbers out
  void converted(std::uint64_t count) override { records += count; }
  void rejected(std::uint64_t line, std::string_view reason) override {
    rejected_lines.emplace_back(line, std::string(reason));
    diagnostics += "LIST.TXT:" + std::to_string(line) + ": " + std::string(reason) + "\n";
  }
  void left_out(std::uint64_t line, std::string_view warning) override {
    diagnostics += "LIST.TXT:" + std::to_string(line) + ": warning: " + std::string(warning) + "\n";
  }
  void more_left_out(std::uint64_t lines) override {
    diagnostics += "LIST.TXT: warning: " + std::to_string(lines) + " more\n";
  }
};

// The conversion in pieces, read in turn or, from a plain file, by place,
// on a pool of `helper_count` helper threads.
Converted in_pieces(const std::string& list, bool by_place, unsigned helper_count) {
  const os::File file = memory_file(list);
  Converted converted;
  ListRecords records;
  KeptReport report;
  TextReader reader(file);
  if (by_place) reader.allow_reading_by_place();
  EXPECT_EQ(reader.pieces_by_place(1 << 20) > 0, by_place);
  std::string error;
  ParallelJobs helpers(helper_count);
  EXPECT_TRUE(convert_list(reader, "LIST.TXT", records, helpers, report, converted.rejected_lines, &error))
      << error;
  EXPECT_EQ(report.records, records.size());
  EXPECT_EQ(report.rejected_lines.size(), converted.rejected_lines);
  for (std::size_t i = 0; i < records.size(); ++i) converted.records.push_back(bytes_of(records.record(i)));
  converted.diagnostics = report.diagnostics;
  return converted;
}

// A list of several MiB whose header lines are few and far between, so that
// most pieces start under a header of an earlier piece: some of them only a
// key or a key and a tag, some rejected, some lines far longer than a piece,
// with carriage returns, zero bytes and lines of no class among them.
std::string hostile_list(std::mt19937& random, std::size_t size) {
  std::string list;
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  auto number = [&] {
    switch (random() % 8) {
      case 0: return std::string("99999999");  // too large for the field
      case 1: return std::to_string(random() % 1000) + "." + std::to_string(random() % 1000);
      case 2: return std::string("1e3");
      default: return std::to_string(random() % 100000) + "." + std::to_string(random() % 100);
    }
  };
  while (list.size() < size) {
    std::string line;
    const int kind = static_cast<int>(random() % 1000);
    if (kind == 0 && chance(1)) {
      // Longer than a piece: a header whose label never ends, or values.
      line = chance(50) ? "K" + std::to_string(random() % 50) + " TL " + std::string(1500000, 'x')
                        : " 1" + std::string(1500000, '2');
    } else if (kind < 3) {
      line = 'K' + std::to_string(random() % 50) + " T" + std::to_string(random() % 9) + " label " +
             std::to_string(random() % 100) + " (note)";
    } else if (kind < 5) {
      line = "K" + std::to_string(random() % 50);  // the key alone
    } else if (kind < 7) {
      line = "K" + std::to_string(random() % 50) + " T" + std::to_string(random() % 9);
    } else if (kind < 8) {
      line = "KEYMUCHTOOLONG T1 rejected";
    } else if (kind < 9) {
      line = "K1 TAGTOOLONG rejected";
    } else if (kind < 30) {
      line = chance(50) ? "* a comment" : "";
    } else {
      line = chance(5) ? "\t" : " ";
      for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n) {
        line += number();
        line += chance(20) ? '\'' : ' ';
      }
      if (chance(3)) line += " 5";  // two spaces end the numbers
      if (chance(2)) line.insert(line.size() / 2, 1, '\r');
    }
    list += line;
    list += chance(30) ? "\r\n" : "\n";
  }
  // Zero bytes that pad the end, as a transfer program filled its last block.
  if (chance(30)) list.append(random() % 5000, '\0');
  return list;
}

TEST(ListPieces, JoinToWhatConvertingLineByLineGives) {
  std::mt19937 random(1313);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string list = hostile_list(random, (3 + random() % 5) << 20);
    if (round == 1) list.insert(list.size() - 1000, "\x1a the end, and then not a line\n");
    if (round == 2) list.pop_back();  // the last line without its line feed
    if (round == 3) list = "KEYMUCHTOOLONG T1 x\n" + list;  // values long after a rejected header
    const Converted expected = line_by_line(list);
    // On the calling thread alone, with one helper, with more than the CPUs.
    for (const bool by_place : {false, true})
    for (const unsigned helper_count : {0u, 1u, 7u}) {
      SCOPED_TRACE(std::string(by_place ? "read by place" : "read in turn") + ", " +
                   std::to_string(helper_count) + " helpers");
      const Converted got = in_pieces(list, by_place, helper_count);
      EXPECT_EQ(got.rejected_lines, expected.rejected_lines);
      EXPECT_EQ(got.diagnostics, expected.diagnostics);
      ASSERT_EQ(got.records.size(), expected.records.size());
      for (std::size_t i = 0; i < got.records.size(); ++i) {
        ASSERT_EQ(got.records[i], expected.records[i]) << "record " << i;
      }
    }
  }
}

// Why the list in pieces cannot be converted, empty when it can; and what
// its report told before.
std::string conversion_failure(const std::string& list, bool by_place, unsigned helper_count,
                               std::string* told = nullptr) {
  const os::File file = memory_file(list);
  ListRecords records;
  KeptReport report;
  TextReader reader(file);
  if (by_place) reader.allow_reading_by_place();
  std::string error;
  std::uint64_t rejected_lines = 0;
  ParallelJobs helpers(helper_count);
  const bool converted = convert_list(reader, "LIST.TXT", records, helpers, report, rejected_lines, &error);
  if (told != nullptr) *told = report.diagnostics;
  return converted ? "" : error;
}

TEST(ListPieces, AZeroByteBeforeTextIsNoTextInAnyPiece) {
  // Lines of 10 bytes, so that line N starts at byte 10 * (N - 1).
  std::string text;
  // Now and then a header rejected, and the values after it, so that the
  // lines told before the list is refused show.
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += i % 2 == 1 ? " 1.5 2.25\n" : i % 1000 == 0 ? "K1 TTTTTT\n" : "K1 T1 abc\n";
  }
  struct Case {
    std::string list;
    std::string error;  // "" when it converts
  };
  auto at = [&](std::size_t place, std::string_view bytes) {
    std::string list = text;
    list.replace(place, bytes.size(), bytes);
    return list;
  };
  const std::size_t second_piece = (1u << 20) + 5, seam = 1u << 20;
  const Case cases[] = {
      {at(3, std::string(1, '\0')), "LIST.TXT: not a text file: a zero byte in line 1"},
      {at(second_piece, std::string(1, '\0')), "LIST.TXT: not a text file: a zero byte in line " +
                                                     std::to_string(second_piece / 10 + 1)},
      {at(seam, std::string(1, '\0')), "LIST.TXT: not a text file: a zero byte in line " + std::to_string(seam / 10 + 1)},
      {at(text.size() - 5, std::string(1, '\0')), "LIST.TXT: not a text file: a zero byte in line " +
                                                      std::to_string(text.size() / 10)},
      // Zero bytes that pad the end, over pieces, and line feeds among them.
      {text + std::string(3u << 20, '\0'), ""},
      {text + std::string(2u << 20, '\0') + "\n\n" + std::string(5, '\0') + "\n", ""},
      {text + "\x1a" + std::string(5, '\0') + " 5\n", ""},
      // Text after them: no padding.
      {text + std::string(2u << 20, '\0') + " 5\n", "LIST.TXT: not a text file: a zero byte in line " +
                                                         std::to_string(text.size() / 10 + 1)},
      // A zero byte at the end of the last line of a piece, which looks like
      // padding there until the next piece's text: a rejected header line
      // up to it, at a cut that reading by place on fourteen helpers makes
      // (at 128 KiB) and the others do not.
      {at(131070, std::string("K1 TTTTT\0\n", 10)), "LIST.TXT: not a text file: a zero byte in line 13108"},
  };
  for (const Case& c : cases) {
    // What is told before the list is refused is the same however it is
    // read: every rejected line before the zero byte's.
    std::string told_in_turn;
    conversion_failure(c.list, false, 0, &told_in_turn);
    for (const bool by_place : {false, true}) {
      // Fourteen helpers read by place in pieces of 64 KiB.
      for (const unsigned helper_count : {0u, 3u, 14u}) {
        std::string told;
        EXPECT_EQ(conversion_failure(c.list, by_place, helper_count, &told), c.error)
            << (by_place ? "by place, " : "in turn, ") << helper_count << " helpers";
        EXPECT_TRUE(told == told_in_turn) << (by_place ? "by place, " : "in turn, ") << helper_count << " helpers";
      }
    }
  }
}

TEST(ListPieces, AUtf8ByteOrderMarkIsLeftOutReadInTurnOrByPlace) {
  std::string list;
  for (int i = 0; list.size() < (3u << 20); ++i) {
    list += 'K' + std::to_string(i % 7) + " T1 lab\r\n 1." + std::to_string(i) + " 2\r\n";
  }
  const Converted expected = line_by_line(list);
  for (const bool by_place : {false, true}) {
    const Converted got = in_pieces("\xEF\xBB\xBF" + list, by_place, 3);
    EXPECT_EQ(got.diagnostics, expected.diagnostics);
    EXPECT_TRUE(got.records == expected.records) << (by_place ? "read by place" : "read in turn");
  }
}

// The UTF-16 LE of UTF-8 text, with its byte order mark.
std::string utf16_of(std::string_view utf8) {
  std::string bytes = "\xFF\xFE";
  auto put = [&](char32_t unit) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  };
  for (std::size_t at = 0; at < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[at]);
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) c = c << 6 | (utf8[at + i] & 0x3F);
    at += length;
    if (c < 0x10000) {
      put(c);
    } else {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return bytes;
}

TEST(ListPieces, AUtf16ListIsItsTextInUtf8WhereverItsBlocksEnd) {
  // Characters of one, two, three and four bytes, the last a surrogate pair,
  // so that every kind stands across the end of some block read.
  std::string list;
  for (int i = 0; list.size() < (3u << 20); ++i) {
    list += 'K' + std::to_string(i % 7) + " T1 M\xC3\xBCnze \xE2\x82\xAC \xF0\x9F\x98\x80" +
            std::string(static_cast<std::size_t>(i % 3), 'x') + "\r\n 1." + std::to_string(i) + " 2\r\n";
  }
  const Converted expected = line_by_line(list);
  const Converted got = in_pieces(utf16_of(list), false, 3);
  EXPECT_EQ(got.diagnostics, expected.diagnostics);
  EXPECT_TRUE(got.records == expected.records);
}

TEST(ListPieces, AreWholeLinesEndingInALineFeed) {
  // Each piece but the last ends in a line feed; together they are the text
  // before the first Ctrl-Z, carriage returns still in it.
  const std::string text = "A\r\nB " + std::string(3 << 20, 'b') + "\n" + std::string(5000, '\n') +
                           "C " + std::string(1 << 20, 'c') + "\nD" + std::string(1, '\x1a') + "E\n";
  const os::File file = memory_file(text);
  TextReader reader(file);
  HeapArray<char> piece;
  std::string joined;
  std::vector<std::size_t> sizes;
  while (reader.next_piece(piece, 1 << 16)) {
    const std::string got(piece.data(), piece.size());
    if (!sizes.empty()) {
      EXPECT_EQ(joined.back(), '\n');
    }
    joined += got;
    sizes.push_back(got.size());
  }
  EXPECT_EQ(reader.error(), 0);
  EXPECT_EQ(joined, text.substr(0, text.find('\x1a')));
  // The long lines come whole, and the line feeds after them in a piece of their own.
  EXPECT_EQ(sizes.size(), 3u);
}

TEST(ListPieces, ReadByPlaceHoldEveryLineOnceWhereverTheCutsFall) {
  // Every line is in the piece it begins in: the pieces joined are the text
  // before the first Ctrl-Z, whatever lies at or around the places a piece
  // begins (a line feed right before it, right at it, none for several
  // pieces, a Ctrl-Z there).
  std::mt19937 random(99);
  std::vector<std::string> texts = {"", "\n", "A", "A\n", std::string(100, '\n'), std::string(100, 'x'),
                                    "A\r\nB\n\x1a\nC\n", "\x1a", "AB\x1a"};
  for (int n = 0; n < 40; ++n) {
    std::string text;
    while (text.size() < 300) {
      const int kind = static_cast<int>(random() % 10);
      text += kind == 0 ? std::string(random() % 80, 'L') : kind == 1 ? "\r" : kind == 2 ? "\n\n" : "ab";
      text += '\n';
    }
    if (n % 4 == 0) text.insert(random() % text.size(), 1, '\x1a');
    if (n % 3 == 0) text.pop_back();
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const os::File file = memory_file(text);
    TextReader reader(file);
    reader.allow_reading_by_place();
    for (const std::size_t size : {1, 2, 3, 7, 16, 64, 1000}) {
      SCOPED_TRACE("piece size " + std::to_string(size) + ", text of " + std::to_string(text.size()) + " bytes");
      const std::uint64_t count = reader.pieces_by_place(size);
      ASSERT_EQ(count, std::max<std::uint64_t>(1, (text.size() + size - 1) / size));
      const std::string whole = text.substr(0, text.find('\x1a'));
      std::string joined;
      HeapArray<char> piece;
      for (std::uint64_t number = 0; number < count; ++number) {
        bool ends = false;
        ASSERT_EQ(reader.read_piece(number, count, size, piece, ends), 0);
        const std::string got(piece.data(), piece.size());
        joined += got;
        // Only the end of the text may come without its line feed.
        if (!got.empty() && got.back() != '\n') {
          EXPECT_EQ(joined.size(), whole.size()) << "piece " << number;
        }
        if (ends) break;
      }
      EXPECT_EQ(joined, whole);
    }
  }
  // Not for standard input, nor once the text has been read in turn.
  const os::File file = memory_file("A\n");
  TextReader unasked(file);
  EXPECT_EQ(unasked.pieces_by_place(1), 0u);
  TextReader reader(file);
  reader.allow_reading_by_place();
  std::string_view line;
  ASSERT_TRUE(reader.next_line(line));
  EXPECT_EQ(reader.pieces_by_place(1), 0u);
}

}  // namespace

// A header line that sets every field to what it was, as a list of one
// header line a value has, stores no image of its own; one that changes a
// field does. The records are what each value's header line gives.
TEST(ListPieces, AHeaderLineThatChangesNothingStoresNoImage) {
  std::string list;
  for (int i = 0; i < 2000; ++i) list += "K1 T1 one label\n " + std::to_string(i) + ".5\n";
  list += "K1 T2 one label\n 7\nK1 T2 one label\n 8\nK2 T2\n 9\n";
  const Converted expected = line_by_line(list);
  for (const unsigned helper_count : {0u, 7u}) {
    const os::File file = memory_file(list);
    TextReader reader(file);
    reader.allow_reading_by_place();
    ListRecords records;
    KeptReport report;
    ParallelJobs helpers(helper_count);
    std::uint64_t rejected = 0;
    std::string error;
    ASSERT_TRUE(convert_list(reader, "LIST.TXT", records, helpers, report, rejected, &error)) << error;
    std::size_t images = 0;
    for (const ListPart& part : records.parts()) images += part.image_count();
    EXPECT_EQ(images, 3u);
    ASSERT_EQ(records.size(), expected.records.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(bytes_of(records.record(i)), expected.records[i]);
  }
}
