// Reading a list the way DOS text mode did, from a real file descriptor.
#include "list/text_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utf16_text.h"

namespace {

using dromel_test::utf16;
using namespace std::string_literals;

// A file in memory holding `bytes`, positioned at its start.
os::File memory_file(const std::string& bytes) {
  // The file takes the descriptor, so it is closed on each way out of here, the throws included.
  os::File file(::memfd_create("list", 0));
  if (!file.is_open()) throw std::runtime_error("memfd_create failed");
  // A write may take fewer bytes than it was offered, so it is repeated from `done` until nothing
  // is left. Zero counts as a failure too, or the loop could go round for ever. For an empty
  // `bytes` nothing is written.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(static_cast<int>(file.native()), bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(static_cast<int>(file.native()), 0, SEEK_SET);
  return file;
}

// A line as the tests compare it: the reader's number for it and a copy of its text. Both must
// match for two lines to be equal; the output operator lets a failed expectation print them
// readably.
struct Line {
  std::uint64_t number;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << line.number << ":\"" << line.text << "\"";
  }
};

// Each view is copied into a string before the next call, so the result does not depend on how
// long the reader keeps a line's bytes. The number is asked for after the line has come, as it
// belongs to the line last returned.
std::vector<Line> read_all(TextReader& reader) {
  std::vector<Line> lines;
  std::string_view line;
  while (reader.next_line(line)) lines.push_back({reader.line_number(), std::string(line)});
  // next_line() gives false at a read error as well as at the end, so only this tells a complete
  // list from one cut short.
  EXPECT_EQ(reader.error(), 0);
  // Once ended, it stays ended.
  EXPECT_FALSE(reader.next_line(line));
  return lines;
}

std::vector<Line> lines_of(const std::string& bytes) {
  const os::File file = memory_file(bytes);
  TextReader reader(file);
  return read_all(reader);
}

TEST(TextReader, DosTextMode) {
  using Lines = std::vector<Line>;
  struct Case {
    std::string bytes;
    Lines expected;
    const char* what;
  };
  // Literals are split after \x1a where a letter from a to f follows, as the escape would
  // otherwise take that letter as another hex digit. The s suffix keeps the bytes after a \0,
  // which a plain literal would lose on its way into the string.
  const Case cases[] = {
      {"", {}, "an empty file has no lines"},
      {"\n", {{1, ""}}, "one empty line"},
      {"\n\n", {{1, ""}, {2, ""}}, "two empty lines"},
      {"a\nb\n", {{1, "a"}, {2, "b"}}, "lines end at a line feed"},
      {"a\nb", {{1, "a"}, {2, "b"}}, "a last line without a line feed counts"},
      {"a\r\nb\r\n", {{1, "a"}, {2, "b"}}, "CR LF"},
      {"a\r\r\nb", {{1, "a"}, {2, "b"}}, "CR CR LF"},
      {"a\rb\n", {{1, "ab"}}, "a lone CR is dropped, not a line end"},
      {"\r\r\r", {}, "a file of CRs has no lines"},
      {"K1\r T1\r\n 3\r.5\r", {{1, "K1 T1"}, {2, " 3.5"}}, "CRs anywhere"},
      {"a\n\x1a" "b\n", {{1, "a"}}, "Ctrl-Z ends the file"},
      {"ab\x1a" "cd\nef\n", {{1, "ab"}}, "Ctrl-Z ends the file in the middle of a line"},
      {"\x1a" "abc\n", {}, "Ctrl-Z first: no lines"},
      {"a\r\x1a\r\n", {{1, "a"}}, "CR before Ctrl-Z"},
      {"ab\0cd\nef\n"s, {{1, "ab"}, {2, "ef"}}, "a zero byte ends the text of its line"},
      {"\0abc\n"s, {{1, ""}}, "a zero byte first leaves an empty line"},
      {"ab\0c\rd\x1a" "e\n"s, {{1, "ab"}}, "zero byte, CR and Ctrl-Z in one line"},
      {"a\tb\v\f\n", {{1, "a\tb\v\f"}}, "other control characters stay"},
      {"\xe9\xff\x80\n", {{1, "\xe9\xff\x80"}}, "bytes from 0x80 stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.bytes), c.expected) << c.what;
}

TEST(TextReader, ByteOrderMarks) {
  using Lines = std::vector<Line>;
  struct Case {
    std::string bytes;
    Lines expected;
    const char* what;
  };
  // A surrogate without its partner comes out as the three bytes UTF-8's pattern gives its number:
  // D83D is 1101 100000 111101, hence ED A0 BD. A proper pair becomes one character of four bytes.
  // An odd last byte becomes FF, which occurs nowhere in UTF-8.
  const Case cases[] = {
      {"\xEF\xBB\xBFK1 T1\r\n 1\r\n", {{1, "K1 T1"}, {2, " 1"}}, "a UTF-8 mark is left out"},
      {"\xEF\xBB\xBF", {}, "a UTF-8 mark alone: no lines"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF\n", {{1, "\xEF\xBB\xBF"}}, "only the first mark is left out"},
      {"a\xEF\xBB\xBF\n", {{1, "a\xEF\xBB\xBF"}}, "a mark after the start is text"},
      {"\xEF\xBB\n", {{1, "\xEF\xBB"}}, "part of a mark is text"},
      {"\xFF\n", {{1, "\xFF"}}, "a byte 0xFF alone is text"},
      {"\xFE\n", {{1, "\xFE"}}, "a byte 0xFE alone is text"},
      {utf16(u"K1 T1 M\u00FCnze \u20AC\r\n 1\r\n", false), {{1, "K1 T1 M\xC3\xBCnze \xE2\x82\xAC"}, {2, " 1"}},
       "UTF-16 LE as UTF-8, CR dropped"},
      {utf16(u"K1 T1 M\u00FCnze \u20AC\r\n 1\r\n", true), {{1, "K1 T1 M\xC3\xBCnze \xE2\x82\xAC"}, {2, " 1"}},
       "UTF-16 BE as UTF-8, CR dropped"},
      {utf16(u"a\xD83D\xDE00" u"b\n", false), {{1, "a\xF0\x9F\x98\x80" "b"}}, "a surrogate pair is one character"},
      {utf16(u"a\n\x1A" "b\n", true), {{1, "a"}}, "a Ctrl-Z ends UTF-16 too"},
      {utf16(u"a\u010Ab\n", false), {{1, "a\xC4\x8A" "b"}}, "a unit with a byte 0x0A is no line feed"},
      {utf16(u"", false), {}, "the mark alone: no lines"},
      {utf16(u"a\xD83D" u"b\n", false), {{1, "a\xED\xA0\xBD" "b"}}, "a high surrogate alone"},
      {utf16(u"a\xDE00\n", true), {{1, "a\xED\xB8\x80"}}, "a low surrogate alone"},
      {utf16(u"a\xD83D", false), {{1, "a\xED\xA0\xBD"}}, "a high surrogate at the end"},
      {utf16(u"ab", false) + "c", {{1, "ab\xFF"}}, "an odd byte at the end"},
  };
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.bytes), c.expected) << c.what;

  EXPECT_EQ(utf16_fault("a\xED\xA0\xBD" "b"), "not UTF-16: surrogate D83D without the low surrogate after it");
  EXPECT_EQ(utf16_fault("a\xED\xB8\x80"), "not UTF-16: surrogate DE00 without the high surrogate before it");
  EXPECT_EQ(utf16_fault("ab\xFF"), "not UTF-16: an odd byte at the end of the list");
  // ED 9F BF is U+D7FF, the last character before the surrogates: a lead byte ED alone must not be
  // taken for a fault.
  EXPECT_EQ(utf16_fault("K1 T1 M\xC3\xBCnze \xED\x9F\xBF"), "");
}

TEST(TextReader, AByteOrderMarkThatArrivesAByteAtATime) {
  for (const std::string& bytes :
       {"\xEF\xBB\xBF" "K1 T1\r\n 1\r\n"s, utf16(u"K1 T1\r\n 1\r\n", false), utf16(u"K1 T1\r\n 1\r\n", true)}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const os::File read_end(ends[0]);
    std::thread writer([&] {
      for (const char byte : bytes) {
        // One byte for each write lets a read end inside the mark, or between the two bytes of a
        // UTF-16 unit.
        if (::write(ends[1], &byte, 1) != 1) break;
        std::this_thread::yield();
      }
      ::close(ends[1]);
    });
    TextReader reader(read_end);
    const std::vector<Line> lines = read_all(reader);
    // The thread uses `bytes` and `ends` by reference, so it has to finish before they go.
    writer.join();
    EXPECT_EQ(lines, (std::vector<Line>{{1, "K1 T1"}, {2, " 1"}}));
  }
}

TEST(TextReader, LinesLongerThanAReadBlockComeWhole) {
  // Several MiB in one line, between short ones, with CRs across the blocks.
  std::string long_line;
  // At least 3.5 MiB (3,670,016 bytes), made of rising numbers so that a piece lost, repeated or
  // moved shows in the comparison.
  for (int i = 0; long_line.size() < (7u << 20) / 2; ++i) long_line += ' ' + std::to_string(i);
  std::string with_crs;
  for (std::size_t i = 0; i < long_line.size(); ++i) {
    with_crs += long_line[i];
    // A CR after every 100,000 bytes, 36 in all; the reader drops them, so this line must come out
    // equal to the one without them.
    if (i % 100000 == 99999) with_crs += '\r';
  }
  const std::string bytes = "K1 T1 label\r\n" + with_crs + "\r\n" + long_line + "\nend";
  const std::vector<Line> lines = lines_of(bytes);
  // The lines are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (Line{1, "K1 T1 label"}));
  // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of text.
  EXPECT_TRUE(lines[1] == (Line{2, long_line})) << "the long line came apart";
  EXPECT_TRUE(lines[2] == (Line{3, long_line})) << "the long line came apart";
  EXPECT_EQ(lines[3], (Line{4, "end"}));
}

TEST(TextReader, ManyLinesAcrossBlockBoundaries) {
  // Lines of changing lengths, so that some line feed, CR and Ctrl-Z falls at
  // every place in a read block.
  std::string bytes;
  std::vector<Line> expected;
  for (std::uint64_t n = 1; bytes.size() < (3u << 20); ++n) {
    // Lengths run from 0 to 96 and the letter changes with each line: n = 5 gives "fffff" with CR
    // LF, n = 97 an empty line.
    const std::string text(n % 97, static_cast<char>('a' + n % 26));
    bytes += text + (n % 5 == 0 ? "\r\n" : "\n");
    expected.push_back({n, text});
  }
  bytes += "last\x1a" "after the end\n";
  // Numbers start at 1, so the line after those already expected has their count plus one.
  expected.push_back({expected.size() + 1, "last"});
  EXPECT_TRUE(lines_of(bytes) == expected);
}

TEST(TextReader, AFileThatArrivesInSmallPiecesIsReadToItsEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const os::File read_end(ends[0]);
  std::string bytes;
  std::vector<Line> expected;
  for (std::uint64_t n = 1; n <= 500; ++n) {
    const std::string text = ' ' + std::to_string(n * 7) + ".5";
    bytes += text + "\r\n";
    expected.push_back({n, text});
  }
  std::thread writer([&] {
    // Seven bytes do not match the lines' lengths (" 7.5" with its CR LF is six), so the pieces
    // cut lines at changing places. The last piece may be shorter.
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
      const std::size_t size = std::min<std::size_t>(7, bytes.size() - at);
      if (::write(ends[1], bytes.data() + at, size) != static_cast<ssize_t>(size)) break;
    }
    ::close(ends[1]);
  });
  TextReader reader(read_end);
  const std::vector<Line> lines = read_all(reader);
  writer.join();
  EXPECT_TRUE(lines == expected);
}

TEST(TextReader, AReadErrorEndsTheLinesAndIsReported) {
  // A descriptor open for writing only cannot be read.
  os::File file(::memfd_create("list", 0));
  ASSERT_TRUE(file.is_open());
  // Opening the descriptor's entry under /proc makes a second descriptor for the same memory file,
  // with an access mode of its own; `file` must still be open for that.
  const os::File write_only(::open(("/proc/self/fd/" + std::to_string(static_cast<int>(file.native()))).c_str(), O_WRONLY));
  ASSERT_TRUE(write_only.is_open());
  TextReader reader(write_only);
  std::string_view line;
  EXPECT_FALSE(reader.next_line(line));
  EXPECT_EQ(reader.error(), EBADF);
}

}  // namespace
