// dromel-dump run as a user runs it, on the example list's data file and on
// files with each kind of flaw; and both tools' command-line arguments.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dump/dump.h"
#include "base/shown_text.h"
#include "dump/dump_list.h"
#include "run_tool.h"

namespace {

using dromel_test::kDromel;
using dromel_test::kDromelDump;
using dromel_test::record_image;
using dromel_test::RunResult;
using dromel_test::Scratch;

// Runs dromel-dump in the scratch folder with nothing on standard input. Without a file argument
// the tool therefore reads the DROMEL.DAT of that folder, and its messages hold the bare name and
// not the scratch path, which is why the tests can compare them as whole texts.
RunResult run_dump(const Scratch& dir, std::vector<std::string> args = {}) {
  return dromel_test::run_dromel(dir.path(), "", {.binary = kDromelDump, .args = std::move(args)});
}

// A record with `field` (the offset and width of one) filled to its last
// byte with `fill`, so that it has no zero byte.
std::string without_zero_byte(std::string record, std::size_t offset, std::size_t width,
                              char fill) {
  // As many bytes go in as come out, so the record keeps its length and the records appended after
  // it stay at their places. A caller that gives a width other than the field's would overwrite
  // the neighbouring field.
  record.replace(offset, width, width, fill);
  return record;
}

// Each test gets its own folder with a fresh DROMEL.DAT, made from the example list by dromel
// itself. The expected texts below thus depend on the conversion as well as on the dump: a change
// to how dromel sorts, rounds or pads shows up here too.
class ExampleDataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(std::filesystem::path(dromel_test::kExamplesDir) / "LIST.TXT",
                               dir / "LIST.TXT");
    // The input answers the dialogue: the name of the list, then N for a new data file.
    const RunResult converted = dromel_test::run_dromel(dir.path(), "LIST.TXT\nN\n");
    // A fatal failure in SetUp keeps the test's body from running, so a failed conversion is
    // reported once, with dromel's own message, and not as a wrong dump.
    ASSERT_EQ(converted.status, 0) << converted.err;
  }
  Scratch dir;
};

// The widths come from the widest text in each column: the key takes 8 columns, the tag 4, and the
// value 9 for "432123.41", to which the shorter ones are aligned on the right. Labels keep the
// space at their end. Records 3 to 5 show the file's order, by key and then by value: STK2 with
// 7040.00 stands between two records of STK1.
TEST_F(ExampleDataFile, DumpsAlignedColumnsInFileOrder) {
  const RunResult dump = run_dump(dir);
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  EXPECT_EQ(dump.out,
            "record  key       tag       value  label\n"
            "     1  BRG-6204  STK1     500.00  Deep groove ball 20x47 \n"
            "     2  BRG-6204  STK1    1296.55  Deep groove ball 20x47 \n"
            "     3  BRG-6204  STK1    3500.00  Deep groove ball 20x47 \n"
            "     4  BRG-6204  STK2    7040.00  Deep groove ball 20x47 \n"
            "     5  BRG-6204  STK1   14075.00  Deep groove ball 20x47 \n"
            "     6  BRG-6205  STK1    6250.00  Deep groove ball 25x52 \n"
            "     7  BRG-6205  STK1   12500.00  Deep groove ball 25x52 \n"
            "     8  BRG-6205  STK1   18750.00  Deep groove ball 25x52 \n"
            "     9  BSH-1620  BIN4    1250.00  Plain bushing 16x20 \n"
            "    10  BSH-1620  BIN4    2500.00  Plain bushing 16x20 \n"
            "    11  BSH-1620  BIN4    3750.00  Plain bushing 16x20 \n"
            "    12  BSH-1620  BIN4    5000.00  Plain bushing 16x20 \n"
            "    13  BSH-1620  BIN4    6250.00  Plain bushing 16x20 \n"
            "    14  SHF-20H7  LOT7   10368.12  Shaft 20 h7 300mm \n"
            "    15  SHF-20H7  LOT7  432123.41  Shaft 20 h7 300mm \n");
  // The same file named on the command line.
  EXPECT_EQ(run_dump(dir, {(dir / "DROMEL.DAT").string()}).out, dump.out);
}

// A value is stored padded on the left to seven characters, and CSV gives it unchanged: the first
// row holds " 500.00" with its space, while 14075.00 is longer and has none. Rows end in CR LF,
// here and in the heading, whatever the platform.
TEST_F(ExampleDataFile, DumpsCsvWithFieldsAsStored) {
  const RunResult dump = run_dump(dir, {"--csv"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  const std::string rows =
      "key,tag,value,label\r\n"
      "BRG-6204,STK1, 500.00,Deep groove ball 20x47 \r\n"
      "BRG-6204,STK1,1296.55,Deep groove ball 20x47 \r\n"
      "BRG-6204,STK1,3500.00,Deep groove ball 20x47 \r\n"
      "BRG-6204,STK2,7040.00,Deep groove ball 20x47 \r\n"
      "BRG-6204,STK1,14075.00,Deep groove ball 20x47 \r\n"
      "BRG-6205,STK1,6250.00,Deep groove ball 25x52 \r\n"
      "BRG-6205,STK1,12500.00,Deep groove ball 25x52 \r\n"
      "BRG-6205,STK1,18750.00,Deep groove ball 25x52 \r\n"
      "BSH-1620,BIN4,1250.00,Plain bushing 16x20 \r\n"
      "BSH-1620,BIN4,2500.00,Plain bushing 16x20 \r\n"
      "BSH-1620,BIN4,3750.00,Plain bushing 16x20 \r\n"
      "BSH-1620,BIN4,5000.00,Plain bushing 16x20 \r\n"
      "BSH-1620,BIN4,6250.00,Plain bushing 16x20 \r\n"
      "SHF-20H7,LOT7,10368.12,Shaft 20 h7 300mm \r\n"
      "SHF-20H7,LOT7,432123.41,Shaft 20 h7 300mm \r\n";
  EXPECT_EQ(dump.out, rows);
}

// Records of the same key, tag and label are gathered under one header line even where others lie
// between them: 14075 joins the first STK1 group although 7040 of STK2 precedes it in the file.
// Small values are written as thousandths of the stored one, 0.5 for 500.00 and 3.5 for 3500.00,
// because the conversion multiplies them again. 432123.4 is enough for the stored 432123.41, which
// the comparison of bytes below confirms.
TEST_F(ExampleDataFile, ListsTheRecordsForDromelToConvertBack) {
  const RunResult dump = run_dump(dir, {"--list"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  EXPECT_EQ(dump.out,
            "BRG-6204 STK1 Deep groove ball 20x47 \n"
            " 0.5 1296.55 3.5 14075\n"
            "BRG-6204 STK2 Deep groove ball 20x47 \n"
            " 7040\n"
            "BRG-6205 STK1 Deep groove ball 25x52 \n"
            " 6250 12.5 18750\n"
            "BSH-1620 BIN4 Plain bushing 16x20 \n"
            " 1250 2.5 3750 5 6250\n"
            "SHF-20H7 LOT7 Shaft 20 h7 300mm \n"
            " 10368.12 432123.4\n");

  // Converted back in an empty folder: the same bytes.
  Scratch again;
  // The list goes through a second folder, so that nothing of the first data file can help the
  // result. Equal bytes also mean that the conversion restored the order which the grouping by
  // header had changed.
  again.write("LIST.TXT", dump.out);
  ASSERT_EQ(dromel_test::run_dromel(again.path(), "", {.args = {"-nq", "LIST.TXT"}}).status, 0);
  EXPECT_EQ(again.read("DROMEL.DAT"), dir.read("DROMEL.DAT"));

  // One label edited in the list: those records alone change.
  std::string edited = dump.out;
  // The searched text includes the stored space at the end, and the new one leaves it out, so the
  // edit changes the length of the label as well. The label stands once in the list, in the header
  // line of both SHF-20H7 records, so one replacement covers the two.
  const std::string label = "Shaft 20 h7 300mm ";
  edited.replace(edited.find(label), label.size(), "Shaft 20 h7 250mm");
  again.write("LIST.TXT", edited);
  ASSERT_EQ(dromel_test::run_dromel(again.path(), "", {.args = {"-nq", "LIST.TXT"}}).status, 0);
  std::string expected = dir.read("DROMEL.DAT");
  // Records 14 and 15 counted from one are 13 and 14 counted from zero.
  for (std::size_t record = 13; record < 15; ++record) {
    // A record takes 54 bytes and its label the last 26, from offset 28; for record 13 that is 13
    // * 54 + 28 = 730. The new label has 17 characters, and 9 zero bytes fill the field. Without
    // them replace() would shorten the expected file and shift what follows.
    expected.replace(record * 54 + 28, 26, std::string("Shaft 20 h7 250mm").append(9, '\0'));
  }
  EXPECT_EQ(again.read("DROMEL.DAT"), expected);
}

// No finding means no output at all: --check prints no line of success, and status 0 alone carries
// the result.
TEST_F(ExampleDataFile, ChecksCleanAsTheToolLeavesIt) {
  const RunResult check = run_dump(dir, {"--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "");
}

TEST(Dump, ShowsUnprintableBytesEscapedAndFlagsFieldsWithoutZeroByte) {
  Scratch dir;
  // The label mixes what must be escaped, the tab, with what must not: a backslash that begins no
  // escape, and a letter of two bytes in UTF-8.
  const std::string odd_label = record_image("K", "T", "1.00", "tab\there \\ caf\xc3\xa9");
  // The key is the first field, 13 bytes from offset 0, so a key of 13 characters leaves no room
  // for its zero byte. The dump must stop at the field's width and not run on into the tag.
  const std::string full_key = without_zero_byte(record_image("", "T", "2.00", "x"), 0, 13, 'K');
  dir.write("DROMEL.DAT", odd_label + full_key);

  const RunResult dump = run_dump(dir);
  EXPECT_EQ(dump.status, 0) << dump.err;
  // The first label is 18 columns wide as shown: the tab takes four, the accented letter one. The
  // label "x" of the second record is therefore followed by 17 spaces of padding and the 2 between
  // columns before its remark. The remark leaves the status at 0, since a plain dump only shows
  // the file; --check is what turns the same flaw into status 1.
  EXPECT_EQ(dump.out,
            "record  key            tag  value  label\n"
            "     1  K              T     1.00  tab\\x09here \\ caf\xc3\xa9\n"
            "     2  KKKKKKKKKKKKK  T     2.00  x" + std::string(17 + 2, ' ') +
                "! no zero byte in key\n");

  // CSV keeps the bytes as they are and quotes only what CSV must.
  dir.write("DROMEL.DAT", odd_label + record_image("K", "T", "3.00", "a,b \"c\""));
  // The comma and the quotation marks put the second label in quotes, with each inner mark
  // doubled. The tab and the backslash in the first do not, so that label stands bare and
  // unescaped.
  EXPECT_EQ(run_dump(dir, {"--csv"}).out,
            "key,tag,value,label\r\n"
            "K,T,1.00,tab\there \\ caf\xc3\xa9\r\n"
            "K,T,3.00,\"a,b \"\"c\"\"\"\r\n");
}

// Columns line up as a terminal shows the text: a character of UTF-8 takes
// one column however many bytes it has, an escaped byte four.
TEST(Dump, LinesUpColumnsOfTextAsShown) {
  // The second key is the widest and sets the column: the lone byte 0xDC is no UTF-8 and shows as
  // four characters, which makes 9 columns from 6 bytes. The first key is 6 columns from 7 bytes.
  // The fourth is 5 columns from 5 bytes, one for the four-byte character and four for the stray
  // 0x80, so equal counts of bytes and columns do not mean that a text can be printed unescaped.
  Scratch dir;
  dir.write("DROMEL.DAT", record_image("M\xc3\x9cLLER", "\xc3\x84", "1.00", "x") +
                              record_image("M\xdcLLER", "T", "2.00", "y") +
                              record_image("AB", "TAG", "3.00", "z") +
                              // As many columns as bytes, and a stray byte all the same.
                              record_image("\xf0\x90\x80\x80\x80", "T", "4.00", "w"));
  const RunResult dump = run_dump(dir);
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out,
            "record  key        tag  value  label\n"
            "     1  M\xc3\x9cLLER     \xc3\x84     1.00  x\n"
            "     2  M\\xDCLLER  T     2.00  y\n"
            "     3  AB         TAG   3.00  z\n"
            "     4  \xf0\x90\x80\x80\\x80      T     4.00  w\n");
}

// With no record to measure, each column is as wide as its heading. A file of zero bytes counts as
// a sound data file without records, so --check finds nothing in it either.
TEST(Dump, ShowsAnEmptyFileAsItsHeadingAlone) {
  Scratch dir;
  dir.write("DROMEL.DAT", "");
  EXPECT_EQ(run_dump(dir).out, "record  key  tag  value  label\n");
  EXPECT_EQ(run_dump(dir, {"--csv"}).out, "key,tag,value,label\r\n");
  EXPECT_EQ(run_dump(dir, {"--check"}).status, 0);
}

// Each flaw that a rewrite would mend, or that no sound file has, alone in
// an otherwise sound file.
TEST(DumpCheck, ReportsEachKindOfFlaw) {
  // These three are in the file's order: by key, then by the value as a number. The tags are equal
  // and the labels differ, so that only the changes made in the cases below can cause a finding.
  const std::string a1 = record_image("A", "T", "1000.00", "first");
  const std::string a2 = record_image("A", "T", "2000.00", "second");
  const std::string b1 = record_image("B", "T", "1000.00", "third");
  // Each case expects exact output, so a flaw must not cause a second finding by accident. The
  // record with tag 9999 has the value 1500.00 for that reason: it fits between 1000.00 and
  // 2000.00. Duplicates are records of equal key and value; "1000" with tag X equals "1000.00"
  // with tag T. In the fourth case record 3 repeats record 1 behind B, so it is named twice, first
  // for its order and then as a duplicate.
  const struct {
    const char* what;
    std::string file;
    std::string report;
  } cases[] = {
      {"a field without its zero byte", a1 + without_zero_byte(a2, 28, 26, 'z'),
       "DROMEL.DAT: record 2: no zero byte in label\n"},
      {"records out of order", a2 + a1 + b1,
       "DROMEL.DAT: record 2: out of order, sorts before record 1\n"},
      {"a group of duplicates, equal as numbers", a1 + record_image("A", "X", "1000", "") + b1,
       "DROMEL.DAT: records 1, 2: duplicates\n"},
      {"duplicates apart in a file out of order", a1 + b1 + a1,
       "DROMEL.DAT: record 3: out of order, sorts before record 2\n"
       "DROMEL.DAT: records 1, 3: duplicates\n"},
      {"a record carrying the drop mark", a1 + record_image("A", "9999", "1500.00", "") + a2,
       "DROMEL.DAT: record 2: tag 9999, left out when the file is rewritten\n"},
      {"one byte at the end", a1 + "x", "DROMEL.DAT: 1 byte at the end fills no record\n"},
      {"bytes at the end", a1 + a2 + std::string(53, '\0'),
       "DROMEL.DAT: 53 bytes at the end fill no record\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    dir.write("DROMEL.DAT", c.file);
    const RunResult check = run_dump(dir, {"--check"});
    // Status 1 means that the check ran and found something. The findings are the tool's result
    // and go to standard output, while standard error stays empty; status 2 is kept for a file
    // that cannot be read and for wrong arguments.
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_EQ(check.out, c.report);
    EXPECT_EQ(check.err, "");
  }
}

// More records than the sort numbers are refused as such, before any is
// read or anything reported. The records are an address range reserved and
// never touched.
TEST(DumpCheck, MoreRecordsThanTheSortNumbersAreRefusedAsSuch) {
  // The smallest count the test expects to be refused. At the 54 bytes a record takes in the file
  // this is some 232 GB, far too much to write to disk for a test.
  const std::size_t count = std::size_t{UINT32_MAX};
  // PROT_NONE makes any access to a record end the test with a signal, so the refusal has to come
  // from the count alone. MAP_NORESERVE asks for no swap space behind the range.
  void* const reserved = ::mmap(nullptr, count * sizeof(DataRecord), PROT_NONE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A limit on address space is a matter of the machine and not a failure of the code under test,
  // so the test is skipped there.
  if (reserved == MAP_FAILED) GTEST_SKIP() << "cannot reserve the address space";
  const std::span<const DataRecord> records(static_cast<const DataRecord*>(reserved), count);
  bool said = false;
  // One callback stands in for each way of giving something out, the list's text as well as the
  // reports, so a single flag shows whether either function spoke before it refused.
  const auto say = [&](std::string_view) { said = true; };
  std::string err;
  ParallelJobs helpers(0);
  // The checks are EXPECT and not ASSERT so that a failing one still lets the test go on to the
  // munmap at its end.
  EXPECT_FALSE(check_records(records, 0, helpers, say, &err));
  EXPECT_EQ(err, "too many records to check for duplicates");
  EXPECT_FALSE(write_list(records, 0, helpers, say, say, &err));
  EXPECT_EQ(err, "too many records to write as a list");
  EXPECT_FALSE(said);
  ::munmap(reserved, count * sizeof(DataRecord));
}

// Each finding is one line that starts with the file's name, shown as
// messages show names: a line feed in the name cannot split a finding, nor
// an escape sequence act on the terminal.
TEST(DumpCheck, NamesTheFileAsMessagesDo) {
  Scratch dir;
  // The name holds a line feed, the sequence that clears a terminal, and a bell; a Unix file name
  // may contain all of them.
  const std::string name = "A\nB\x1b[2J\x07.DAT";
  const std::string shown = "A\\x0AB\\x1B[2J\\x07.DAT";
  // Two findings, one about the order and one about the byte left over, show that the name is
  // escaped in each line and not just in the first.
  dir.write(name, record_image("B", "T", "1000.00", "") + record_image("A", "T", "1000.00", "") + "x");
  const RunResult check = run_dump(dir, {"--check", name});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.out, shown + ": record 2: out of order, sorts before record 1\n" + shown +
                           ": 1 byte at the end fills no record\n");
  EXPECT_EQ(check.err, "");
}

// The file has four flaws at once: records out of order, one with the drop mark, the duplicates
// "1000.00" and "1000", and two bytes that fill no record. Appending a small list rewrites the
// whole file, which must mend all of them, not only the places where the new records go.
TEST(DumpCheck, FindsNothingLeftAfterARunRewritesAFlawedFile) {
  Scratch dir;
  dir.write("DROMEL.DAT", record_image("B", "T", "1000.00", "") +
                              record_image("A", "9999", "1.00", "") +
                              record_image("B", "T", "1000", "") + "xy");
  dir.write("LIST.TXT", "A T\n 5 6\n");
  // Makes sure that the file is flawed to begin with; otherwise the check after the run would
  // prove nothing.
  ASSERT_EQ(run_dump(dir, {"--check"}).status, 1);
  // Status 3: the run names the two bytes it leaves out.
  ASSERT_EQ(dromel_test::run_dromel(dir.path(), "LIST.TXT\nA\n").status, 3);
  const RunResult check = run_dump(dir, {"--check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "");
}

TEST(DumpCheck, ValueTextsOfEitherRoundingOfAHalfAreLeftAsTheyStand) {
  // "1000.12", filed for 1000.125 before an exact half rounded up, and the
  // "1000.13" filed for it now are two numbers; a rewrite changes neither.
  Scratch dir;
  // The values are written with the padding to seven characters that the conversion uses, so that
  // the bytes can be compared after the rewrite.
  dir.write("DROMEL.DAT", record_image("K", "T", "   0.12", "") + record_image("K", "T", "1000.12", ""));
  ASSERT_EQ(run_dump(dir, {"--check"}).status, 0);
  // 1000.125 is filed as it stands and becomes 1000.13. 0.000125 is multiplied by 1000 to 0.125
  // and becomes 0.13. Both lie next to a stored text that was rounded down.
  dir.write("LIST.TXT", "K T\n 1000.125 0.000125\n");
  ASSERT_EQ(dromel_test::run_dromel(dir.path(), "LIST.TXT\nA\n").status, 0);
  // Four records, the old and the new of each pair. If the rewrite rounded the old texts again, or
  // took 0.12 and 0.13 for the same number, a record would change or vanish here.
  EXPECT_EQ(dir.read("DROMEL.DAT"), record_image("K", "T", "   0.12", "") +
                                        record_image("K", "T", "   0.13", "") +
                                        record_image("K", "T", "1000.12", "") +
                                        record_image("K", "T", "1000.13", ""));
  const RunResult check = run_dump(dir, {"--check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "");
}

TEST(Dump, FailsWithStatus2WhenTheFileCannotBeRead) {
  Scratch dir;
  // A folder can be opened for reading on Linux, and only the read fails, so this case takes
  // another path than the missing file.
  std::filesystem::create_directory(dir / "folder");
  // The first two cases name no file and count on the folder holding no DROMEL.DAT; the message
  // then gives the default name. /dev/null can be opened and read, and is refused for its kind.
  // For all of them standard output stays empty, without even a heading, so a script cannot take
  // the result for an empty data file.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "dromel-dump: DROMEL.DAT: No such file or directory\n"},
      {{"--check"}, "dromel-dump: DROMEL.DAT: No such file or directory\n"},
      {{"--csv", "MISSING.DAT"}, "dromel-dump: MISSING.DAT: No such file or directory\n"},
      {{"--check", "folder"}, "dromel-dump: folder: Is a directory\n"},
      {{"/dev/null"}, "dromel-dump: /dev/null: not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult dump = run_dump(dir, c.args);
    EXPECT_EQ(dump.status, 2);
    EXPECT_EQ(dump.out, "");
    EXPECT_EQ(dump.err, c.message);
  }
}

TEST(Dump, ReportsAnOutputThatCannotBeWritten) {
  Scratch dir;
  dir.write("DROMEL.DAT", record_image("K", "T", "1.00", "label"));
  // /dev/full accepts an open and fails each write with "No space left on device". The output is
  // small enough to wait in a buffer, so the error may show only when the buffer is flushed at the
  // end; the tool has to check that as well. Standard error goes to a file in the folder because
  // std::system hands back nothing but a status.
  const std::string command =
      std::string(kDromelDump) + " > /dev/full 2> " + (dir / "err").string();
  const int status = std::system(("cd " + dir.path().string() + " && " + command).c_str());
  // std::system returns a wait status, from which WEXITSTATUS takes the tool's exit code.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(dir.read("err"), "dromel-dump: standard output: No space left on device\n");
}

// Output that goes to the file being read is refused before anything is
// written: appended, it would come back as records; with > the shell has
// emptied the file, and a status 0 would hide that.
TEST(Dump, AnOutputThatIsTheFileBeingReadIsRefused) {
  // The two bytes at the end give --check and --list something to report, so each of them would
  // write to the file if it were not refused.
  const std::string records = record_image("K", "T", "1.00", "label") + "xy";
  // The message goes to whichever stream is not the file being read. When standard error is the
  // file, standard output carries it; when both are, nothing can be said and only the status
  // tells. In the second case the shell has emptied the file before the tool starts, so the
  // expected content is empty.
  const struct {
    const char* what;
    std::string command;  // run by sh in the folder, $0 the tool
    std::string out, err, file;
  } cases[] = {
      {"the dump appended", "exec \"$0\" >> DROMEL.DAT", "",
       "dromel-dump: standard output: is the file being read\n", records},
      {"a list written over it", "exec \"$0\" --list > DROMEL.DAT", "",
       "dromel-dump: standard output: is the file being read\n", ""},
      {"a key's records, through a link", "exec \"$0\" --key K --csv LINK >> DROMEL.DAT", "",
       "dromel-dump: standard output: is the file being read\n", records},
      {"the list's reports appended", "exec \"$0\" --list 2>> DROMEL.DAT",
       "dromel-dump: standard error: is the file being read\n", "", records},
      {"both appended", "exec \"$0\" --check >> DROMEL.DAT 2>&1", "", "", records},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    dir.write("DROMEL.DAT", records);
    // The tool is given LINK while the shell opens DROMEL.DAT. Comparing names would miss that the
    // two are one file.
    std::filesystem::create_symlink("DROMEL.DAT", dir / "LINK");
    // With sh -c the argument after the command becomes $0, which passes the tool's path without
    // quoting it into the command. exec replaces the shell by the tool, so the status is the
    // tool's own.
    const RunResult dump = dromel_test::run_dromel(
        dir.path(), "", {.binary = "/bin/sh", .args = {"-c", c.command, kDromelDump}});
    EXPECT_EQ(dump.status, 2);
    EXPECT_EQ(dump.out, c.out);
    EXPECT_EQ(dump.err, c.err);
    EXPECT_EQ(dir.read("DROMEL.DAT"), c.file);
  }
}

// What dromel-dump --list names on standard error, and its status.
TEST(DumpList, NamesEachRecordLeftOutAndSaysSoInItsStatus) {
  Scratch dir;
  // Only the first record can be written as a list. The second has a line feed in its value, the
  // third a "(" in its label, which would come back cut short, and the last byte is no record.
  // Each is named on standard error, so that standard output holds nothing but the list.
  dir.write("DROMEL.DAT", record_image("A", "T", "1000.00", "") + record_image("A", "T", "2000\n", "") +
                              record_image("B", "T", "1000.00", "a\x1b(b") + "x");
  const RunResult dump = run_dump(dir, {"--list"});
  // The status is 1 although a list was written, because converting it back would not give the
  // same file.
  EXPECT_EQ(dump.status, 1);
  EXPECT_EQ(dump.out, "A T\n 1\n");
  EXPECT_EQ(dump.err,
            "DROMEL.DAT: record 2: value \"2000\\x0A\" is not a text the conversion writes\n"
            "DROMEL.DAT: record 3: label \"a\\x1B(b\" holds \"(\", which ends a label\n"
            "DROMEL.DAT: 1 byte at the end fills no record; the list leaves it out\n");
  // An empty file is an empty list.
  dir.write("DROMEL.DAT", "");
  const RunResult empty = run_dump(dir, {"--list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

// The CSV rows of `csv` whose key is one of `keys`, after its heading.
std::string rows_of_keys(std::string_view csv, const std::vector<std::string>& keys) {
  // The heading starts the result and also measures what to skip in the input, so `csv` must begin
  // with exactly this line.
  std::string rows = "key,tag,value,label\r\n";
  csv.remove_prefix(rows.size());
  while (!csv.empty()) {
    // A row reaches through its CR LF. This holds for the files made in these tests, whose fields
    // contain no line break; a quoted field with one would be cut in two.
    const std::string_view row = csv.substr(0, csv.find("\r\n") + 2);
    csv.remove_prefix(row.size());
    // The key is taken up to the first comma, so the keys must be such that CSV does not quote
    // them.
    const std::string key(row.substr(0, row.find(',')));
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) rows += row;
  }
  return rows;
}

// dromel-dump --key against the full dump filtered by key, for keys present
// and absent, in each form.
TEST(DumpKey, ShowsWhatTheFullDumpFilteredByKeyShows) {
  Scratch dir;
  // A fixed seed gives the same list and the same choices in each run, so a failing round can be
  // repeated.
  std::mt19937_64 random(23);
  std::string list;
  std::vector<std::string> keys;
  for (int k = 0; k < 300; ++k) {
    // 300 draws from 100000 numbers may give a key twice. That does no harm: the expected rows
    // come from the full dump by key, and not from the list's groups.
    keys.push_back('K' + std::to_string(random() % 100000));
    list += keys.back() + " T" + std::to_string(k % 7) + " label " + std::to_string(k) + "\n";
    for (int v = 0, values = 1 + static_cast<int>(random() % 9); v < values; ++v) {
      list += ' ' + std::to_string(random() % 100000) + "." + std::to_string(random() % 100);
    }
    list += "\n";
  }
  dir.write("LIST.TXT", list);
  ASSERT_EQ(dromel_test::run_dromel(dir.path(), "", {.args = {"-nq", "LIST.TXT"}}).status, 0);
  // The full dumps are the measure for all rounds below, so this test says whether --key agrees
  // with them, not whether the dump itself is right.
  const std::string csv = run_dump(dir, {"--csv"}).out;
  const std::string text = run_dump(dir).out;

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> wanted;
    std::vector<std::string> args;
    for (int w = 0, n = 1 + round % 3; w < n; ++w) {
      // About one time in three a key is drawn freely and is then very likely absent; otherwise it
      // is one from the list. The same key may be asked for twice, and its rows are still expected
      // once.
      wanted.push_back(random() % 3 == 0 ? "K" + std::to_string(random() % 100000) : keys[random() % keys.size()]);
      args.insert(args.end(), {"--key", wanted.back()});
    }
    std::vector<std::string> csv_args = args;
    csv_args.push_back("--csv");
    const RunResult by_key = run_dump(dir, csv_args);
    // An absent key leaves the status at 0.
    EXPECT_EQ(by_key.status, 0) << by_key.err;
    EXPECT_EQ(by_key.out, rows_of_keys(csv, wanted));

    // The text shows each record under its number in the whole file.
    std::string numbers, expected_numbers;
    const RunResult shown = run_dump(dir, args);
    // Starts after the heading and goes from line to line. stoul skips the spaces before the
    // record number and stops at the one behind it.
    for (std::size_t at = shown.out.find('\n') + 1; at < shown.out.size(); at = shown.out.find('\n', at) + 1) {
      numbers += std::to_string(std::stoul(shown.out.substr(at))) + " ";
    }
    std::size_t number = 0;
    // The same walk over the full dump, counting lines, because there the line number is the
    // record number. With --key the two differ, and the tool must print the number from the file.
    for (std::size_t at = text.find('\n') + 1; at < text.size(); at = text.find('\n', at) + 1) {
      ++number;
      // The number column is 6 wide, as its heading "record" is, with 2 spaces after it, so the
      // key begins at offset 8. The keys hold no space, and the first one ends them.
      std::string key = text.substr(at + 8);
      key = key.substr(0, key.find(' '));
      if (std::find(wanted.begin(), wanted.end(), key) != wanted.end()) {
        expected_numbers += std::to_string(number) + " ";
      }
    }
    EXPECT_EQ(numbers, expected_numbers);
  }

  // As a list, converted back: the key's records alone.
  std::vector<std::string> one = {keys[0]};
  // The list names only this key, so the file made from it must hold its records and no others,
  // with tags, labels and values unchanged.
  const RunResult listed = run_dump(dir, {"--key", keys[0], "--list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  Scratch again;
  again.write("LIST.TXT", listed.out);
  ASSERT_EQ(dromel_test::run_dromel(again.path(), "", {.args = {"-nq", "LIST.TXT"}}).status, 0);
  EXPECT_EQ(run_dump(again, {"--csv"}).out, rows_of_keys(csv, one));
}

// A key of more records than a read takes at once is shown as it is read
// again, once its records are known to be in order: the same rows as the
// whole file's; and records out of order deep among them are found before
// any is shown, so that the file is read whole as for any file out of order.
TEST(DumpKey, AKeyOfManyRecordsIsShownAsTheFullDumpShowsIt) {
  // The loop runs once with the 60000 values of BIG rising from 1000 to 60999 and once with a
  // single value out of place.
  for (const bool in_order : {true, false}) {
    SCOPED_TRACE(in_order ? "in order" : "out of order");
    Scratch dir;
    std::string file = record_image("A", "T", "1000.00", "before");
    for (int i = 0; i < 60000; ++i) {
      // Entry 45000 gets 999, less than the 45999 before it. One record, "before", stands ahead of
      // the group, so entry i is record i + 2, and the message has to name record 45002.
      const int value = in_order || i != 45000 ? 1000 + i : 999;
      file += record_image("BIG", 'T' + std::to_string(i % 3), std::to_string(value) + ".00",
                           std::string("label ").append(std::to_string(i % 1000)));
    }
    file += record_image("C", "T", "1000.00", "after");
    dir.write("DROMEL.DAT", file);
    const std::string csv = run_dump(dir, {"--csv"}).out;
    const RunResult by_key = run_dump(dir, {"--key", "BIG", "--key", "C", "--csv"});
    EXPECT_EQ(by_key.status, in_order ? 0 : 1);
    EXPECT_EQ(by_key.err, in_order ? "" : "DROMEL.DAT: record 45002: out of order, sorts before record 45001; "
                                          "not sorted, so every record is read for the keys\n");
    // A comparison inside EXPECT_TRUE keeps a failure from printing two texts of some 60000 rows
    // each. Both runs must show the same rows as the full dump; the disorder changes the status
    // and the message, not the output.
    EXPECT_TRUE(by_key.out == rows_of_keys(csv, {"BIG", "C"}));
    const RunResult shown = run_dump(dir, {"--key", "BIG"});
    EXPECT_EQ(shown.status, in_order ? 0 : 1);
    // 60000 records and the heading. The widths have to be known before the first line is printed,
    // and the heading below is spaced for 60999.00, the widest value, although that comes last.
    EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 60001);
    EXPECT_EQ(shown.out.substr(0, shown.out.find('\n')), "record  key  tag     value  label");
    // The last entry is 59999: its tag is T2 since 59999 % 3 is 2, its value 1000 + 59999, its
    // label number 59999 % 1000, and its record number 60001. The line has 38 characters with its
    // line feed.
    EXPECT_EQ(shown.out.substr(shown.out.size() - 38), " 60001  BIG  T2   60999.00  label 999\n");
  }
}

// The records of B lie on both sides of A, so a search that trusts the order could stop before the
// second one. The result must hold both, with status 1 and a message because the file is not as it
// should be.
TEST(DumpKey, SaysAFileIsOutOfOrderAndReadsItWhole) {
  Scratch dir;
  const std::string b1 = record_image("B", "T", "1000.00", "one"), a1 = record_image("A", "T", "1000.00", "");
  dir.write("DROMEL.DAT", b1 + a1 + record_image("B", "T", "2000.00", "two"));
  const RunResult dump = run_dump(dir, {"--key", "B", "--csv"});
  EXPECT_EQ(dump.status, 1);
  EXPECT_EQ(dump.err,
            "DROMEL.DAT: record 2: out of order, sorts before record 1; "
            "not sorted, so every record is read for the keys\n");
  EXPECT_EQ(dump.out, "key,tag,value,label\r\nB,T,1000.00,one\r\nB,T,2000.00,two\r\n");
}

TEST(Dump, AFileOfTextLinesIsNoDataFile) {
  Scratch dir;
  const std::string list = "K1 T1 lab\n 1.5 2\n";
  dir.write("LIST.TXT", list);
  dir.write("UTF8.TXT", "\xEF\xBB\xBF" + list);
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  // Those zero bytes would let it pass for records, so here the byte order mark must decide. The
  // literal is split after \0 to keep the digit 1 out of the escape.
  dir.write("UTF16.TXT", std::string("\xFF\xFEK\0" "1\0\n\0", 8));
  std::string long_list;
  while (long_list.size() < 10000) long_list += list;
  // More than the 4096 bytes that the message speaks of, so the wording differs from that for the
  // short list, which is examined to its end.
  dir.write("LONG.TXT", long_list);
  const struct {
    const char* file;
    const char* why;
  } cases[] = {
      {"LIST.TXT", "it holds no zero byte, of which every record has four: it reads as text lines"},
      {"LONG.TXT", "its first 4096 bytes hold no zero byte, of which every record has four: they read as text lines"},
      {"UTF8.TXT", "it starts with the byte order mark of UTF-8 text"},
      {"UTF16.TXT", "it starts with the byte order mark of UTF-16 text"},
  };
  for (const auto& c : cases) {
    // The refusal must come before any of the forms starts its work: the five runs have the same
    // message, the same status and no output, not even a CSV heading.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--csv"}, {"--check"}, {"--list"}, {"--key", "K1"}}) {
      std::vector<std::string> args = options;
      args.push_back(c.file);
      SCOPED_TRACE(c.file + (options.empty() ? "" : " " + options[0]));
      const RunResult dump = run_dump(dir, args);
      // Status 1 and not 2, since the file could be read and only its content is wrong.
      EXPECT_EQ(dump.status, 1);
      EXPECT_EQ(dump.out, "");
      EXPECT_EQ(dump.err, "dromel-dump: " + std::string(c.file) + ": not a data file: " + c.why + "\n");
    }
  }
  // Records from elsewhere without a zero byte, but no line feed either, are
  // records all the same.
  dir.write("DROMEL.DAT", std::string(54, 'x'));
  EXPECT_EQ(run_dump(dir).status, 0);
}

TEST(DumpCodePage, ShowsTheLettersOfAnOldCodePageAndFindsTheirKeys) {
  Scratch dir;
  // One key as DOS wrote it in code page 437 or 850, one in UTF-8, and one
  // with 0xF0, the soft hyphen of code page 850, which is shown as \xF0.
  dir.write("LIST.TXT",
            "M\x9aLLER T1 M\x81nze\n 1\n"
            "M\xc3\x9cLLER T1 M\xc3\xbcnze\n 2\n"
            "Z\xf0 T1 a\xf0" "b\n 3\n");
  // The conversion keeps the bytes of each key as they are, so the two spellings of the same name
  // become two keys. They are sorted by bytes, 0x9A before 0xC3, which gives the record numbers
  // below.
  ASSERT_EQ(dromel_test::run_dromel(dir.path(), "", {.args = {"-nq", "LIST.TXT"}}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string out, err = "";
  };
  const std::string heading = "record  key     tag    value  label\n";
  // The code page applies only to bytes that are not UTF-8 already, so record 2 reads the same in
  // every case. 0x9A is a capital U with umlaut in 437 and 850 but an s with caron in 1252. The
  // widths follow the text after translation: the key column shrinks from 9 to 6 once 0x9A no
  // longer needs four characters. Literals are split before a "b", which would otherwise count as
  // a further hex digit of the escape.
  const Case cases[] = {
      {{},
       "record  key        tag    value  label\n"
       "     1  M\\x9ALLER  T1   1000.00  M\\x81nze\n"
       "     2  M\xc3\x9cLLER     T1   2000.00  M\xc3\xbcnze\n"
       "     3  Z\\xF0      T1   3000.00  a\\xF0" "b\n"},
      {{"--code-page", "437"},
       heading +
           "     1  M\xc3\x9cLLER  T1   1000.00  M\xc3\xbcnze\n"
           "     2  M\xc3\x9cLLER  T1   2000.00  M\xc3\xbcnze\n"
           "     3  Z\xe2\x89\xa1      T1   3000.00  a\xe2\x89\xa1" "b\n"},
      {{"--code-page=850"},
       "record  key     tag    value  label\n"
       "     1  M\xc3\x9cLLER  T1   1000.00  M\xc3\xbcnze\n"
       "     2  M\xc3\x9cLLER  T1   2000.00  M\xc3\xbcnze\n"
       "     3  Z\\xF0   T1   3000.00  a\\xF0" "b\n"},
      // Code page 1252 has no character for 0x81.
      {{"--code-page", "1252"},
       heading +
           "     1  M\xc5\xa1LLER  T1   1000.00  M\\x81nze\n"
           "     2  M\xc3\x9cLLER  T1   2000.00  M\xc3\xbcnze\n"
           "     3  Z\xc3\xb0      T1   3000.00  a\xc3\xb0" "b\n"},
      {{"--code-page", "437", "--csv"},
       "key,tag,value,label\r\nM\xc3\x9cLLER,T1,1000.00,M\xc3\xbcnze\r\n"
       "M\xc3\x9cLLER,T1,2000.00,M\xc3\xbcnze\r\nZ\xe2\x89\xa1,T1,3000.00,a\xe2\x89\xa1" "b\r\n"},
      // A key typed in UTF-8 finds it as stored in either.
      {{"--code-page", "437", "--key", "M\xc3\x9cLLER", "--csv"},
       "key,tag,value,label\r\nM\xc3\x9cLLER,T1,1000.00,M\xc3\xbcnze\r\nM\xc3\x9cLLER,T1,2000.00,M\xc3\xbcnze\r\n"},
      {{"--key", "M\xc3\x9cLLER", "--csv"}, "key,tag,value,label\r\nM\xc3\x9cLLER,T1,2000.00,M\xc3\xbcnze\r\n"},
      {{"--key", "M\x9aLLER", "--key", "NONE", "--csv"},
       "key,tag,value,label\r\nM\x9aLLER,T1,1000.00,M\x81nze\r\n", "DROMEL.DAT: no record has the key \"NONE\"\n"},
      {{"--code-page", "437", "--key", "M\xc3\x96LLER", "--csv"}, "key,tag,value,label\r\n",
       "DROMEL.DAT: no record has the key \"M\xc3\x96LLER\"\n"},
      {{"--code-page", "65001", "--key", "M\xc3\x9cLLER", "--csv"},
       "key,tag,value,label\r\nM\xc3\x9cLLER,T1,2000.00,M\xc3\xbcnze\r\n"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& arg : c.args) what += arg + " ";
    SCOPED_TRACE(what);
    const RunResult dump = run_dump(dir, c.args);
    // A key that no record has is named on standard error but is no failure, so these cases expect
    // 0 as well.
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.out, c.out);
    EXPECT_EQ(dump.err, c.err);
  }
  // A list gives back the bytes, whatever the code page.
  EXPECT_EQ(run_dump(dir, {"--code-page", "437", "--list"}).out, run_dump(dir, {"--list"}).out);
  // The whole argument must be one of the known numbers: digits followed by a letter, an empty
  // text and a negative number are refused like an unknown page. Only the start of the message is
  // compared, up to the first three pages it names.
  for (const char* mistake : {"99", "437x", "", "-1"}) {
    const RunResult dump = run_dump(dir, {"--code-page", mistake});
    EXPECT_EQ(dump.status, 2) << mistake;
    EXPECT_TRUE(dump.err.starts_with(std::string("dromel-dump: code page '") + mistake + "' is none of 437, 850, 1252")) << dump.err;
  }
  // Two different code pages are a mistake in the arguments; the later one does not win.
  EXPECT_EQ(run_dump(dir, {"--code-page", "437", "--code-page", "850"}).status, 2);
  EXPECT_EQ(run_dump(dir, {"--code-page"}).status, 2);
}

TEST(Arguments, HelpVersionAndMistakes) {
  const std::string dromel_usage =
      "usage: dromel -a | --append [-q | --quiet] [-b | --backup] [--dry-run] [-f | --file FILE] [--] LIST...\n"
      "       dromel -n | --new [-q | --quiet] [-b | --backup] [--allow-empty] [--dry-run] [-f | --file FILE] [--] LIST...\n"
      "       dromel\n"
      "       dromel -h | --help | --version\n";
  const std::string dromel_try = "Try 'dromel --help'.\n";
  const std::string dump_try = "Try 'dromel-dump --help'.\n";
  // No line feed at the end, unlike the usage of dromel: this text is put in parentheses inside a
  // message as well as at the head of the help.
  const std::string dump_usage =
      "usage: dromel-dump [--csv | --check | --list] [--key KEY]... [--code-page N] [--] [FILE]";
  // A mistake outweighs a request for help: "--help -x" reports the option and has status 2. A
  // close spelling, a swapped pair of letters or the beginning of a name brings a suggestion; "-x"
  // is near nothing and brings none. The help is compared only by its first lines, so its body can
  // change freely, while error messages are compared in full.
  const struct {
    const char* binary;
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // what standard output starts with
    std::string err;
  } cases[] = {
      {kDromel, {"--help"}, 0, dromel_usage + "\n", ""},
      {kDromel, {"--version"}, 0, "dromel " DROMEL_VERSION "\n", ""},
      {kDromel, {"LIST.TXT"}, 2, "",
       "dromel: no mode given: -a to append, -n for a new DROMEL.DAT\n" + dromel_usage + dromel_try},
      {kDromel, {"--help", "-x"}, 2, "", "dromel: unknown option '-x'\n" + dromel_usage + dromel_try},
      {kDromel, {"-h"}, 0, dromel_usage + "\n", ""},
      {kDromelDump, {"-h"}, 0, dump_usage + "\n\n", ""},
      {kDromelDump, {"--chek"}, 2, "",
       "dromel-dump: unknown option '--chek' (did you mean '--check'?) (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--cvs"}, 2, "",
       "dromel-dump: unknown option '--cvs' (did you mean '--csv'?) (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--code", "437"}, 2, "",
       "dromel-dump: unknown option '--code' (did you mean '--code-page'?) (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--help"}, 0, dump_usage + "\n\n", ""},
      {kDromelDump, {"--version"}, 0, "dromel-dump " DROMEL_VERSION "\n", ""},
      {kDromelDump, {"-x"}, 2, "",
       "dromel-dump: unknown option '-x' (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--csv", "--check"}, 2, "",
       "dromel-dump: --csv and --check exclude each other "
       "(" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--check", "--check"}, 2, "",
       "dromel-dump: --check given twice (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--list", "--list"}, 2, "",
       "dromel-dump: --list given twice (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--check", "--list"}, 2, "",
       "dromel-dump: --check and --list exclude each other (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--key"}, 2, "",
       "dromel-dump: --key needs a key after it (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--key", "K", "--check"}, 2, "",
       "dromel-dump: --check and --key exclude each other (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"--csv", "--csv"}, 2, "",
       "dromel-dump: --csv given twice (" + dump_usage + ")\n" + dump_try},
      {kDromelDump, {"A.DAT", "B.DAT"}, 2, "",
       "dromel-dump: one file only: 'B.DAT' is a second "
       "(" + dump_usage + ")\n" + dump_try},
      // After "--", a name that looks like an option is a file's.
      {kDromelDump, {"--", "--csv"}, 2, "", "dromel-dump: --csv: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The trace uses the first argument, so a case without arguments cannot be added to this
    // table.
    SCOPED_TRACE(std::string(c.binary) + " " + c.args.front());
    Scratch dir;
    // The input would answer dromel's dialogue. A tool that overlooked its arguments would thus go
    // on and show it in its output, instead of stopping at the end of input.
    const RunResult run =
        dromel_test::run_dromel(dir.path(), "LIST.TXT\nN\n", {.binary = c.binary, .args = c.args});
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.out.starts_with(c.out_starts)) << run.out;
    // Every text starts with an empty one, so an expected empty output needs this second
    // comparison.
    if (c.out_starts.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, c.err);
    // Arguments are answered before anything else: no dialogue, no file.
    EXPECT_TRUE(dir.names().empty());
  }
}

// Help and version that cannot be written are a failure, as for any tool.
TEST(Arguments, HelpAndVersionReportAnOutputThatCannotBeWritten) {
  // The two tools differ in the status for a failed write: 1 for dromel and 2 for dromel-dump,
  // where 1 already means findings.
  const struct {
    const char* binary;
    const char* option;
    int status;
    std::string err;
  } cases[] = {
      {kDromel, "--help", 1, "dromel: standard output: No space left on device\n"},
      {kDromel, "--version", 1, "dromel: standard output: No space left on device\n"},
      {kDromelDump, "--help", 2, "dromel-dump: standard output: No space left on device\n"},
      {kDromelDump, "--version", 2, "dromel-dump: standard output: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.binary) + " " + c.option);
    Scratch dir;
    // The shell opens /dev/full as standard output and hands over to the tool, with its path in $0
    // and the option in $1.
    const RunResult run = dromel_test::run_dromel(
        dir.path(), "",
        {.binary = "/bin/sh", .args = {"-c", "exec \"$0\" \"$1\" > /dev/full", c.binary, c.option}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
}

// Messages name files and quote lists, whatever bytes they hold; none may
// act on the terminal they are shown on.
TEST(Arguments, MessagesShowControlBytesEscaped) {
  // A sequence that sets the title of a terminal window, ended by the bell, and one that clears
  // the screen.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J";
  const std::string shown = "\\x1B]0;owned\\x07\\x1B[2J";
  Scratch dir;
  // The bytes are in the list's content too, as part of a key. "KEY" and the 14 bytes make 17
  // characters, more than the 12 allowed, so the header line is quoted in a message and the value
  // below it is rejected with it.
  dir.write("LIST.TXT", "KEY" + hostile + " T1 L\n 1\n");
  struct Case {
    const char* binary;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // The bytes reach a message in four ways: from a line of the list, from a name typed into the
  // dialogue, from an argument of dromel and from one of dromel-dump. Only standard error is
  // compared, as the cases differ in status and other output.
  const Case cases[] = {
      {kDromel, {}, "LIST.TXT n\n",
       "LIST.TXT:1: key \"KEY" + shown + "\" longer than 12 characters\n"
       "LIST.TXT:2: value \"1\" follows a rejected header line\n"},
      {kDromel, {}, "NO" + hostile + ".TXT n\n",
       "dromel: NO" + shown + ".TXT: No such file or directory\n"},
      {kDromel, {"-n", "NO" + hostile + ".TXT"}, "",
       "dromel: NO" + shown + ".TXT: No such file or directory\n"},
      {kDromelDump, {"NO" + hostile + ".DAT"}, "",
       "dromel-dump: NO" + shown + ".DAT: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const RunResult run =
        dromel_test::run_dromel(dir.path(), c.input, {.binary = c.binary, .args = c.args});
    EXPECT_EQ(run.err, c.err);
  }
}

// Whatever the bytes, what is shown holds no control byte, no C1 control,
// nothing that is not UTF-8, and gives the bytes back with each \xNN
// replaced by its byte.
TEST(AppendShown, AnyBytesShowSafelyAndComeBack) {
  std::mt19937 random(7);
  // Pieces that meet in every order: ASCII, escapes and backslashes, UTF-8
  // whole and cut short, and the characters that must be escaped.
  const std::string pieces[] = {"a", " ", "\\", "x", "4", "F", "\x41", "\n", "\x1b", "\x7f",
                                "\xc3\xbc", "\xc3", "\xe2\x82\xac", "\xe2\x82", "\xf0\x9f\x98\x80",
                                "\xc2\x9b", "\xe2\x80\xae", "\xef\xbb\xbf", "\x80", "\xff"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (unsigned n = random() % 8; n > 0; --n) {
      // One piece in four is a single random byte, the others come from the table. Random bytes
      // alone would seldom form a backslash followed by "x4F", or a sequence cut short just before
      // another.
      text += random() % 4 == 0 ? std::string(1, static_cast<char>(random()))
                                : pieces[random() % std::size(pieces)];
    }
    std::string shown;
    append_shown(text, shown);
    SCOPED_TRACE(shown);
    std::string back;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto byte = static_cast<unsigned char>(shown[i]);
      // Bytes from 0x80 up pass this line. Whether they form sound UTF-8 is tested by showing the
      // text a second time below.
      ASSERT_TRUE(byte >= 0x20 && byte != 0x7f);
      // An escape is a backslash, an x and two hex digits. Any other backslash is itself, which is
      // why a typed one that would read as an escape has to be escaped.
      if (shown.compare(i, 2, "\\x") == 0 && i + 3 < shown.size() &&
          std::isxdigit(static_cast<unsigned char>(shown[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(shown[i + 3]))) {
        back += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
        // With the loop's own step this passes the four characters of the escape.
        i += 3;
      } else {
        back += shown[i];
      }
    }
    ASSERT_EQ(back, text);
    // Shown again, the shown text changes only where an escape begins: all
    // it shows as itself is sound.
    std::string twice, expected;
    append_shown(shown, twice);
    // Builds what the second pass must give: "\x1B" in the shown text is now four printable
    // characters that look like an escape, so its backslash becomes "\x5C" and the result is
    // "\x5Cx1B". Everything else must come through unchanged; a broken sequence that the first
    // pass had let through would be escaped now and differ.
    for (std::size_t i = 0; i < shown.size(); ++i) {
      expected += shown.compare(i, 2, "\\x") == 0 && i + 3 < shown.size() &&
                          std::isxdigit(static_cast<unsigned char>(shown[i + 2])) &&
                          std::isxdigit(static_cast<unsigned char>(shown[i + 3]))
                      ? std::string("\\x5C")
                      : std::string(1, shown[i]);
    }
    ASSERT_EQ(twice, expected);
  }
}

// Names and list bytes as typed, but nothing that acts on a terminal, splits
// a line or reads like an escape; \xNN is the only escape.
TEST(AppendShown, ShowsTextAsTypedAndEscapesWhatActsOnATerminal) {
  // The width is counted in terminal columns of the shown text: four for each escaped byte, one
  // for most characters, two for a wide one, none for a combining mark. "Mu", the mark and "ller"
  // make 6, and the two wide characters make 4. The cases come in pairs around the borders: the
  // last C1 control is escaped and the no-break space after it is not.
  const struct {
    const char* what;
    std::string text, shown;
    std::size_t width;
  } cases[] = {
      {"printable ASCII", "plain text ~!", "plain text ~!", 13},
      {"C0 controls and DEL", std::string("\x00\x1f\x7f", 3), "\\x00\\x1F\\x7F", 12},
      {"a line feed, a carriage return", "a\nb\rc", "a\\x0Ab\\x0Dc", 11},
      {"an escape sequence", "\x1b[2J", "\\x1B[2J", 7},
      {"a backslash", "back\\slash", "back\\slash", 10},
      {"a Windows path", "C:\\Users\\M\xc3\xbcller\\fehlt.txt", "C:\\Users\\M\xc3\xbcller\\fehlt.txt",
       25},
      {"a UNC path", "\\\\server\\share", "\\\\server\\share", 14},
      {"a backslash that would read as an escape", "\\x41", "\\x5Cx41", 7},
      {"the same, hex in lower case", "C:\\xab", "C:\\x5Cxab", 9},
      {"a backslash before what reads as no escape", "\\x4 \\xg1 \\X41 \\x", "\\x4 \\xg1 \\X41 \\x", 16},
      {"a backslash before an escaped byte", "\\\x01", "\\\\x01", 5},
      {"a backslash at the end", "end\\", "end\\", 4},
      {"UTF-8 of two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 9},
      {"a combining mark", "Mu\xcc\x88ller", "Mu\xcc\x88ller", 6},
      {"wide characters", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 4},
      {"Latin-1, not UTF-8", "M\xfcller", "M\\xFCller", 9},
      {"stray continuation bytes", "\x80\xbf", "\\x80\\xBF", 8},
      {"a sequence cut short", "\xc3", "\\xC3", 4},
      {"a sequence cut short by ASCII", "\xe2\x82x", "\\xE2\\x82x", 9},
      {"bytes that are never UTF-8", "\xc0\xc1\xf5\xff", "\\xC0\\xC1\\xF5\\xFF", 16},
      {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF", 8},
      {"an overlong three-byte form", "\xe0\x80\xaf", "\\xE0\\x80\\xAF", 12},
      {"an overlong four-byte form", "\xf0\x8f\xbf\xbf", "\\xF0\\x8F\\xBF\\xBF", 16},
      {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", 12},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", 16},
      {"the last character there is", "\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd", 1},
      {"a C1 control, CSI", "a\xc2\x9b" "2J", "a\\xC2\\x9B2J", 11},
      {"the first and last C1 controls", "\xc2\x80\xc2\x9f", "\\xC2\\x80\\xC2\\x9F", 16},
      {"a no-break space, the first after C1", "\xc2\xa0", "\xc2\xa0", 1},
      {"a soft hyphen", "\xc2\xad", "\\xC2\\xAD", 8},
      {"a right-to-left override", "abc\xe2\x80\xaetxt.exe", "abc\\xE2\\x80\\xAEtxt.exe", 22},
      {"a left-to-right embedding", "\xe2\x80\xaa", "\\xE2\\x80\\xAA", 12},
      {"a right-to-left isolate and its end", "\xe2\x81\xa7\xe2\x81\xa9", "\\xE2\\x81\\xA7\\xE2\\x81\\xA9",
       24},
      {"an Arabic letter mark", "\xd8\x9c", "\\xD8\\x9C", 8},
      {"right-to-left and left-to-right marks", "\xe2\x80\x8f\xe2\x80\x8e",
       "\\xE2\\x80\\x8F\\xE2\\x80\\x8E", 24},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9",
       24},
      {"a zero-width space and joiner", "a\xe2\x80\x8b" "b\xe2\x80\x8d", "a\\xE2\\x80\\x8Bb\\xE2\\x80\\x8D",
       26},
      {"a word joiner", "\xe2\x81\xa0", "\\xE2\\x81\\xA0", 12},
      {"a byte-order mark", "\xef\xbb\xbfname", "\\xEF\\xBB\\xBFname", 16},
      {"a Hangul filler", "\xe3\x85\xa4", "\\xE3\\x85\\xA4", 12},
      {"a tag character", "\xf3\xa0\x80\x81", "\\xF3\\xA0\\x80\\x81", 16},
      {"noncharacters", "\xef\xb7\x90\xef\xbf\xbe\xf0\x9f\xbf\xbf",
       "\\xEF\\xB7\\x90\\xEF\\xBF\\xBE\\xF0\\x9F\\xBF\\xBF", 40},
      {"the replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string shown;
    append_shown(c.text, shown);
    EXPECT_EQ(shown, c.shown);
    // The width is asked of the original text, not of the shown one, and must agree with what
    // append_shown writes. The dump's padding relies on that agreement.
    EXPECT_EQ(shown_width(c.text), c.width);
    // Each \xNN replaced by its byte gives the text back.
    std::string back;
    // The same decoding as in the random test, applied to each named case. It also tests the
    // table: an expected text that did not lead back to its bytes would fail here.
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown.compare(i, 2, "\\x") == 0 && i + 3 < shown.size() &&
          std::isxdigit(static_cast<unsigned char>(shown[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(shown[i + 3]))) {
        back += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        back += shown[i];
      }
    }
    EXPECT_EQ(back, c.text);
  }
}

}  // namespace
