// Whole runs of the built tool in a scratch folder, answers on standard
// input: what it shows, what it says on standard error, its exit status, and
// every byte of DROMEL.DAT afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_tool.h"

namespace dromel_test {
namespace {

using namespace std::string_literals;

// What standard output ends with when a run stops with status 1, whether the list cannot be read
// or the data file is refused. The two look the same here, so the tests tell the causes apart by
// standard error. The leading line feed ends the line of the last prompt.
const std::string kNotFound = "\n...File Not Found... !";
// Follows the prompt on the same line, without a line feed before it, and goes with exit status 2.
const std::string kWrongMode = "Error -> A or N only!";

// Gives the 54 bytes of one record, so the expected data file is a plain concatenation of calls in
// file order. The value is the text as stored, with its leading blanks: zero is "   0.00", not
// "0.00".
std::string rec(std::string_view key, std::string_view tag, std::string_view value,
                std::string_view label) {
  return record_image(key, tag, value, label);
}

// Standard output of a run that converts `converted` records, finds
// `duplicates` and writes `rewritten`.
std::string run_output(std::uint64_t converted, std::uint64_t duplicates, std::uint64_t rewritten) {
  // A count of zero prints no progress at all, so run_output(2, 0, 2) has only the two line feeds
  // between the sorting message and "Records Rewritten -> 1". A count of n prints every number
  // from 1 to n, each ended by a carriage return.
  return dialogue_prefix() + progress_lines("Record Count", converted) +
         "\nSorting File and Checking for Dups ...\n" + progress_lines("Duplicates", duplicates) +
         "\n" + progress_lines("Records Rewritten", rewritten);
}

// Shows a data file as its records, for messages.
std::string records_of(const std::string& bytes) {
  std::string text;
  // Stops before a tail shorter than a record, which is reported on its own below: 110 bytes show
  // as two records "and 2 bytes".
  for (std::size_t at = 0; at + 54 <= bytes.size(); at += 54) {
    auto field = [&](std::size_t offset, std::size_t width) {
      const std::string f = bytes.substr(at + offset, width);
      // A field that is full has no zero byte; find() then gives npos and substr() keeps the whole
      // width, so the text still ends at its field.
      return '"' + f.substr(0, f.find('\0')) + "\"";
    };
    // Offset and width of key, tag, value and label: 13 + 5 + 10 + 26 = 54, with no gap between
    // fields.
    text += "  " + field(0, 13) + " " + field(13, 5) + " " + field(18, 10) + " " + field(28, 26) +
            "\n";
  }
  if (bytes.size() % 54 != 0) text += "  and " + std::to_string(bytes.size() % 54) + " bytes\n";
  return text;
}

// A macro, so that a failure is reported at the line of the test that uses it. It compares with
// EXPECT_TRUE and prints records_of() of both sides, because EXPECT_EQ would print the raw bytes
// with their zeros. Both arguments are evaluated once, into locals, before the comparison.
#define EXPECT_DATA_FILE(dir, expected)                                              \
  do {                                                                               \
    const std::string got_ = (dir).read("DROMEL.DAT");                               \
    const std::string expected_ = (expected);                                        \
    EXPECT_TRUE(got_ == expected_) << "DROMEL.DAT holds\n"                            \
                                   << records_of(got_) << "expected\n"                \
                                   << records_of(expected_);                          \
  } while (false)

// ------------------------------------------------------------- the dialogue

TEST(Run, TypicalRun) {
  Scratch dir;
  // A number below 1000 is filed multiplied by 1000: 14.075 becomes 14075.00 and 7.040 becomes
  // 7040.00. The label ends at the parenthesis, and the blank before it stays, hence "First label
  // " below.
  dir.write("LIST.TXT", "K1 T1 First label (note)\n 14.075 7.040\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT\na\n");
  EXPECT_EQ(run.status, 0);
  // Spelled out in full, not built with run_output(), so that the wording of the helpers is itself
  // held to a literal. With no duplicates, nothing stands between the two line feeds after the
  // sorting message.
  EXPECT_EQ(run.out,
            "NELVO Dromel File Conversion Utility Version 1.0\nSeptember 26, 1992\n\n\n\n"
            "File to Convert -> (A)ppend to existing or (N)ew DROMEL.DAT -> Record Count -> "
            "1\rRecord Count -> 2\r\nSorting File and Checking for Dups ...\n\nRecords "
            "Rewritten -> 1\rRecords Rewritten -> 2\r");
  EXPECT_EQ(run.err, "");
  EXPECT_DATA_FILE(dir, rec("K1", "T1", "7040.00", "First label ") +
                            rec("K1", "T1", "14075.00", "First label "));
  // The new file is made under another name first; that name must be gone when the run ends.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
}

TEST(Run, AnswersMayComeInAnyLayout) {
  // The answers are two words parted by any white space, line ends included. Leading blank lines
  // are skipped, the end of input ends a word as well as a line feed does, and a byte order mark
  // is no part of the file name, even when an empty line follows it.
  const char* const inputs[] = {
      "LIST.TXT\na\n",
      "LIST.TXT a",
      "LIST.TXT a\n",
      "\n\n\n  LIST.TXT\n\n\t\na\n",
      "LIST.TXT\r\nappend\r\n",
      "LIST.TXT\tAPPEND extra words are never read\n",
      // Saved by Notepad as UTF-8, with its byte order mark.
      "\xEF\xBB\xBFLIST.TXT\r\nA\r\n",
      "\xEF\xBB\xBF\r\n  LIST.TXT\r\nA\r\n",
  };
  for (const char* input : inputs) {
    Scratch dir;
    dir.write("LIST.TXT", "K1 T1 First label (note)\n 14.075 7.040\n");
    const RunResult run = run_dromel(dir.path(), input);
    EXPECT_EQ(run.status, 0) << input;
    EXPECT_EQ(run.out, run_output(2, 0, 2)) << input;
    EXPECT_DATA_FILE(dir, rec("K1", "T1", "7040.00", "First label ") +
                              rec("K1", "T1", "14075.00", "First label "));
  }
}

TEST(Run, AFileNameOfAnyLength) {
  Scratch dir;
  // One word of more than fifteen characters; had it been cut or split, the run would look for
  // another file, or take the rest of the name for the mode answer.
  const std::string name = "a-list-with-a-name-much-longer-than-fifteen-characters.txt";
  dir.write(name, "K1 T1 L\n 3.5\n");
  const RunResult run = run_dromel(dir.path(), name + " n\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_DATA_FILE(dir, rec("K1", "T1", "3500.00", "L"));
}

TEST(Run, ModeAnswerByItsFirstCharacter) {
  struct Case {
    const char* answer;
    bool append;
  };
  const Case cases[] = {{"a", true},  {"A", true},  {"app", true},
                        {"n", false}, {"N", false}, {"no", false}};
  // Its key sorts before K1, so in append mode it stands first in the expected file.
  const std::string old_record = rec("K0", "T0", "1000.00", "old");
  for (const Case& c : cases) {
    Scratch dir;
    dir.write("DROMEL.DAT", old_record);
    dir.write("LIST.TXT", "K1 T1 new\n 3.5\n");
    const RunResult run = run_dromel(dir.path(), "LIST.TXT\n"s + c.answer + "\n");
    EXPECT_EQ(run.status, 0) << c.answer;
    // The old record counts as rewritten but not as converted: append mode converts 1 and writes
    // 2, new mode converts 1 and writes 1.
    EXPECT_EQ(run.out, run_output(1, 0, c.append ? 2 : 1)) << c.answer;
    EXPECT_DATA_FILE(dir, (c.append ? old_record : "") + rec("K1", "T1", "3500.00", "new"));
  }
}

TEST(Run, AWrongModeAnswerTouchesNothing) {
  // Only the first character decides, so "-a" fails although it holds an "a", and so does "Yes".
  // The byte 0xE1 is 0x61, the letter "a", with the top bit set; a comparison that drops that bit
  // would accept it.
  const char* const answers[] = {"x", "1", "Yes", "?", "-a", "\xe1"};
  for (const bool data_file_exists : {false, true}) {
    for (const char* answer : answers) {
      Scratch dir;
      dir.write("LIST.TXT", "K1 T1 L\n 3.5\n");
      // Nine bytes, which are not even one record: a run that merely read and rewrote the file
      // would change them.
      if (data_file_exists) dir.write("DROMEL.DAT", "old bytes");
      const RunResult run = run_dromel(dir.path(), "LIST.TXT\n"s + answer + "\n");
      EXPECT_EQ(run.status, 2) << answer;
      EXPECT_EQ(run.out, dialogue_prefix() + kWrongMode) << answer;
      if (data_file_exists) {
        EXPECT_EQ(dir.read("DROMEL.DAT"), "old bytes") << answer;
      } else {
        EXPECT_FALSE(dir.exists("DROMEL.DAT")) << answer;
      }
    }
  }
}

TEST(Run, EndOfInputBeforeTheFileName) {
  for (const char* input : {"", "\n", "\n\n \t \n"}) {
    Scratch dir;
    const RunResult run = run_dromel(dir.path(), input);
    EXPECT_EQ(run.status, 1);
    // Only the first prompt is expected, not dialogue_prefix(), because without a file name the
    // second question is never asked.
    EXPECT_EQ(run.out, title_screen() + "File to Convert -> " + kNotFound);
    EXPECT_FALSE(dir.exists("DROMEL.DAT"));
  }
}

TEST(Run, EndOfInputBeforeTheModeAnswer) {
  for (const char* input : {"LIST.TXT", "LIST.TXT\n", "LIST.TXT\n\n  \n"}) {
    Scratch dir;
    dir.write("LIST.TXT", "K1 T1 L\n 3.5\n");
    const RunResult run = run_dromel(dir.path(), input);
    // Running out of input at the second question counts as a wrong mode answer, status 2, and not
    // as a missing list, status 1. The list is there and readable, so nothing but the answer can
    // stop the run.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, dialogue_prefix() + kWrongMode);
    EXPECT_FALSE(dir.exists("DROMEL.DAT"));
  }
}

// ------------------------------------------------ lists that cannot be read

// A list the dialogue cannot open leaves an existing data file alone, in new
// mode too, and leaves an empty one where there was none, as the dialogue
// of 1992 did; the command line leaves none.
TEST(Run, AMissingListLeavesTheDataFileAlone) {
  for (const char* mode : {"a", "n"}) {
    for (const bool data_file_exists : {false, true}) {
      SCOPED_TRACE(mode + (data_file_exists ? " with a data file"s : " with none"s));
      Scratch dir;
      // The two stray bytes would be lost in any rewrite, so finding them afterwards shows that
      // the file was not rewritten with the same records.
      const std::string old_records = rec("K1", "T1", "3500.00", "L") + "xy";
      if (data_file_exists) dir.write("DROMEL.DAT", old_records);
      const RunResult run = run_dromel(dir.path(), "MISSING.TXT\n"s + mode + "\n");
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, dialogue_prefix() + kNotFound);
      EXPECT_EQ(run.err, "dromel: MISSING.TXT: No such file or directory\n");
      EXPECT_EQ(dir.read("DROMEL.DAT"), data_file_exists ? old_records : "");
      // This also shows that the data file exists where none was before, which the comparison with
      // an empty text does not show by itself.
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT"}));

      Scratch command_line;
      if (data_file_exists) command_line.write("DROMEL.DAT", old_records);
      // The same answers given as arguments: "-a" or "-n" and the name of the list, with nothing
      // on standard input. The message and the status are those of the dialogue; only the empty
      // data file is not made.
      const RunResult script = run_dromel(command_line.path(), "", {.args = {"-"s + mode, "MISSING.TXT"}});
      EXPECT_EQ(script.status, 1);
      EXPECT_EQ(script.err, "dromel: MISSING.TXT: No such file or directory\n");
      EXPECT_EQ(command_line.exists("DROMEL.DAT"), data_file_exists);
      if (data_file_exists) {
        EXPECT_EQ(command_line.read("DROMEL.DAT"), old_records);
      }
    }
  }
}

// The empty data file is made as any new file is: under the lock, in one
// step, with the permissions a new file gets; an empty one that is there,
// or a link to one, stays as it is.
TEST(Run, TheEmptyDataFileOfAMissingListIsANewFile) {
  Scratch dir;
  // The tool inherits this mask from the test process. It is put back right after the run, before
  // any assertion can leave the test, or every later test in this process would make its files
  // with it.
  const ::mode_t mask = ::umask(027);
  const RunResult run = run_dromel(dir.path(), "MISSING.TXT\nn\n");
  ::umask(mask);
  EXPECT_EQ(run.status, 1);
  struct stat made;
  ASSERT_EQ(::stat((dir / "DROMEL.DAT").c_str(), &made), 0);
  // 0666 without the bits of the mask 027 is 0640.
  EXPECT_EQ(made.st_mode & 0777, 0640u);
  EXPECT_EQ(made.st_size, 0);

  // Second half: the data file is now a link to an empty file in another folder. The run may
  // neither replace the link nor the file it leads to.
  std::filesystem::create_directory(dir / "shared");
  dir.write("shared/DATA", "");
  std::filesystem::remove(dir / "DROMEL.DAT");
  std::filesystem::create_symlink("shared/DATA", dir / "DROMEL.DAT");
  struct stat before;
  ASSERT_EQ(::stat((dir / "shared/DATA").c_str(), &before), 0);
  EXPECT_EQ(run_dromel(dir.path(), "MISSING.TXT\na\n").status, 1);
  struct stat after;
  ASSERT_EQ(::stat((dir / "shared/DATA").c_str(), &after), 0);
  // A file put in place by renaming has another inode number, so an equal number shows that the
  // empty file was not replaced by another empty one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "DROMEL.DAT"));
}

TEST(Run, AListInAMissingFolder) {
  Scratch dir;
  const RunResult run = run_dromel(dir.path(), "NOWHERE/LIST.TXT n\n");
  EXPECT_EQ(run.status, 1);
  // The missing folder is the list's, not the data file's, so the dialogue still leaves an empty
  // DROMEL.DAT in the folder of the run.
  EXPECT_EQ(run.out, dialogue_prefix() + kNotFound);
  EXPECT_EQ(run.err, "dromel: NOWHERE/LIST.TXT: No such file or directory\n");
  EXPECT_EQ(dir.read("DROMEL.DAT"), "");
}

TEST(Run, AListThatIsAFolder) {
  for (const char* mode : {"a", "n"}) {
    Scratch dir;
    // A folder can be opened for reading on Linux and fails only when it is read, so a successful
    // open is not enough to take it for a list. New mode must find this out before it gives up the
    // old records.
    std::filesystem::create_directory(dir / "SUBDIR");
    dir.write("DROMEL.DAT", rec("K1", "T1", "3500.00", "L"));
    const RunResult run = run_dromel(dir.path(), "SUBDIR\n"s + mode + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, dialogue_prefix() + kNotFound);
    EXPECT_EQ(run.err, "dromel: SUBDIR: Is a directory\n");
    EXPECT_EQ(dir.read("DROMEL.DAT"), rec("K1", "T1", "3500.00", "L"));
  }
}

// What is not a plain file cannot be replaced by one, and is refused at
// once: a pipe is not waited on for a writer that never comes.
TEST(Run, ADataFileThatIsNotARegularFileIsRefused) {
  // The lambdas capture nothing and so convert to plain function pointers. They return void, as
  // ASSERT_EQ needs; a failed one leaves only the lambda, not the test.
  const struct {
    const char* what;
    void (*make)(const Scratch& dir);
  } cases[] = {
      {"a folder", [](const Scratch& dir) { std::filesystem::create_directory(dir / "DROMEL.DAT"); }},
      {"a pipe", [](const Scratch& dir) { ASSERT_EQ(::mkfifo((dir / "DROMEL.DAT").c_str(), 0644), 0); }},
      {"a symbolic link to a pipe",
       [](const Scratch& dir) {
         ASSERT_EQ(::mkfifo((dir / "PIPE").c_str(), 0644), 0);
         std::filesystem::create_symlink("PIPE", dir / "DROMEL.DAT");
       }},
      {"a symbolic link to a device",
       [](const Scratch& dir) { std::filesystem::create_symlink("/dev/null", dir / "DROMEL.DAT"); }},
      // Standard output is a pipe here, which no path names.
      {"a symbolic link to standard output",
       [](const Scratch& dir) { std::filesystem::create_symlink("/dev/stdout", dir / "DROMEL.DAT"); }},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"a", "n"}) {
      SCOPED_TRACE(c.what + " "s + mode);
      Scratch dir;
      dir.write("LIST.TXT", "K1 T1 L\n 3.5\n");
      c.make(dir);
      // Taken after make(), so that PIPE is among the names where there is one. Equal names
      // afterwards mean that the refused run removed nothing and left no unfinished file.
      const auto names = dir.names();
      // A run that waits on the pipe is ended after a while, and fails.
      const RunResult run = run_dromel(dir.path(), "LIST.TXT\n"s + mode + "\n",
                                       {.binary = "/usr/bin/timeout", .args = {"-s", "KILL", "20", kDromel}});
      // timeout hands on the status of a tool that ends by itself, so 1 is the refusal; a run
      // killed after 20 seconds gives another status.
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, dialogue_prefix() + kNotFound);
      EXPECT_EQ(run.err, "dromel: DROMEL.DAT: not a regular file\n");
      EXPECT_EQ(dir.names(), names);
    }
  }
}

TEST(Run, TheDataFileIsNeverItsOwnList) {
  Scratch dir;
  const std::string old_records = rec("K1", "T1", "3500.00", "L") + rec("K2", "T1", "1.00", "M");
  std::filesystem::create_directory(dir / "SUB");
  // Other spellings of the path, a hard link and a symbolic link. The hard link has a name of its
  // own and leads nowhere, so comparing path texts, even resolved ones, would not find it: what
  // counts is that both names are the same file.
  const std::string names[] = {"DROMEL.DAT", "./DROMEL.DAT", "SUB/../DROMEL.DAT",
                               (dir / "DROMEL.DAT").string(), "LINK.TXT", "SYMLINK.TXT"};
  for (const std::string& name : names) {
    for (const char* mode : {"a", "n"}) {
      // Everything is made anew in each round: had a run replaced the data file, LINK.TXT would
      // still name the old one and the next round would test nothing. remove() of a name that is
      // not there is no error, so the first round passes here too.
      dir.write("DROMEL.DAT", old_records);
      std::filesystem::remove(dir / "LINK.TXT");
      std::filesystem::remove(dir / "SYMLINK.TXT");
      std::filesystem::create_hard_link(dir / "DROMEL.DAT", dir / "LINK.TXT");
      std::filesystem::create_symlink("DROMEL.DAT", dir / "SYMLINK.TXT");
      const RunResult run = run_dromel(dir.path(), name + "\n" + mode + "\n");
      EXPECT_EQ(run.status, 1) << name << " " << mode;
      EXPECT_EQ(run.out, dialogue_prefix() + kNotFound) << name << " " << mode;
      // One line only, which names the list as it was typed: the first line feed must be the last
      // byte. The wording after the name is left open.
      EXPECT_TRUE(run.err.starts_with("dromel: " + name + ": ") && run.err.ends_with("\n") &&
                  run.err.find('\n') + 1 == run.err.size())
          << name << " " << mode << ": " << run.err;
      EXPECT_EQ(dir.read("DROMEL.DAT"), old_records) << name << " " << mode;
    }
  }
}

// ------------------------------------------------------- what a run writes

TEST(Run, AnEmptyList) {
  {
    Scratch dir;
    dir.write("LIST.TXT", "");
    const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
    EXPECT_EQ(run.status, 0);
    // Counts of zero print nothing, so this is the same text as run_output(0, 0, 0).
    EXPECT_EQ(run.out, dialogue_prefix() + "\nSorting File and Checking for Dups ...\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.read("DROMEL.DAT"), "");
  }
  {
    // Appending nothing still sorts and rewrites what is there.
    Scratch dir;
    dir.write("LIST.TXT", "* nothing but a comment\n\n");
    // Out of order on purpose, K2 before K1, so that the rewritten file differs from the old one
    // although no record is added.
    dir.write("DROMEL.DAT", rec("K2", "T1", "1.00", "b") + rec("K1", "T1", "2.00", "a"));
    const RunResult run = run_dromel(dir.path(), "LIST.TXT a\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, run_output(0, 0, 2));
    EXPECT_DATA_FILE(dir, rec("K1", "T1", "2.00", "a") + rec("K2", "T1", "1.00", "b"));
  }
}

TEST(Run, NewModeReplacesTheRecordsAppendModeKeepsThem) {
  Scratch dir;
  dir.write("FIRST.TXT", "K1 T1 first\n 1 2\n");
  dir.write("SECOND.TXT", "K2 T2 second\n 3\n");
  ASSERT_EQ(run_dromel(dir.path(), "FIRST.TXT n\n").status, 0);
  const RunResult append = run_dromel(dir.path(), "SECOND.TXT a\n");
  EXPECT_EQ(append.status, 0);
  // One record converted, and three written: the two old ones and the new one.
  EXPECT_EQ(append.out, run_output(1, 0, 3));
  EXPECT_DATA_FILE(dir, rec("K1", "T1", "1000.00", "first") + rec("K1", "T1", "2000.00", "first") +
                            rec("K2", "T2", "3000.00", "second"));
  // The same list again, now in new mode: the three records there, among them an equal one, are
  // neither kept nor counted as duplicates.
  const RunResult renew = run_dromel(dir.path(), "SECOND.TXT n\n");
  EXPECT_EQ(renew.status, 0);
  EXPECT_EQ(renew.out, run_output(1, 0, 1));
  EXPECT_DATA_FILE(dir, rec("K2", "T2", "3000.00", "second"));
}

TEST(Run, TheSameListTwiceInAppendModeGivesTheFileOfOneRun) {
  Scratch once, twice;
  // Five values under the first key, four under the second with 2.5 twice, and two under the drop
  // mark 9999: 11 records converted, 8 kept.
  const std::string list =
      "BRG-6204 STK1 Deep groove ball 20x47 (sealed)\n 14.075 7.040 3.5\n 0.5 1296.55\n"
      "BSH-1620 BIN4 Plain bushing\n 1.25 2.5 3.75\n 2.5\nOLD 9999 dropped\n 1 2\n";
  once.write("LIST.TXT", list);
  twice.write("LIST.TXT", list);
  ASSERT_EQ(run_dromel(once.path(), "LIST.TXT a\n").status, 0);
  ASSERT_EQ(run_dromel(twice.path(), "LIST.TXT a\n").status, 0);
  const RunResult second = run_dromel(twice.path(), "LIST.TXT a\n");
  EXPECT_EQ(second.status, 0);
  // 11 records converted: 8 meet their copy from the first run, one more
  // copy of 2.5 is in the list itself, and the 2 dropped ones were never kept.
  EXPECT_EQ(second.out, run_output(11, 9, 8));
  // In the second run the new copies win over the old ones. Since their tags and labels are the
  // same, the bytes of the file must be too.
  EXPECT_EQ(twice.read("DROMEL.DAT"), once.read("DROMEL.DAT"));
  EXPECT_EQ(once.read("DROMEL.DAT").size(), 8u * 54);
}

TEST(Run, DuplicatesOneIsKeptAndCountedOnce) {
  struct Case {
    std::string list;
    std::uint64_t converted, duplicates;
    std::string expected;
  };
  // A record that is dropped is in no count of its own. With "3.5 7" and then 3.5 under 9999,
  // three are converted, the older 3.5 is the one duplicate, its deleting record is dropped in
  // silence, and one is written: 3 - 1 - 1 = 1.
  const Case cases[] = {
      {"K1 T1 L\n 3.5 3.5\n", 2, 1, rec("K1", "T1", "3500.00", "L")},
      {"K1 T1 L\n 3.5 3.5'3.5\n", 3, 2, rec("K1", "T1", "3500.00", "L")},
      // Numerically equal texts are duplicates; "3500" stays "3500.00".
      {"K1 T1 L\n 3.5 3500 3.500\n", 3, 2, rec("K1", "T1", "3500.00", "L")},
      // The newest one, the last converted, is kept.
      {"K1 T1 older\n 3.5\nK1 T2 newer\n 3.5\n", 2, 1, rec("K1", "T2", "3500.00", "newer")},
      // Equal values under different keys are no duplicates.
      {"K1 T1 L\n 3.5\nK2\n 3.5\n", 2, 0,
       rec("K1", "T1", "3500.00", "L") + rec("K2", "T1", "3500.00", "L")},
      // A record with the drop mark deletes the older record it equals.
      {"K1 T1 L\n 3.5 7\nK1 9999 gone\n 3.5\n", 3, 1, rec("K1", "T1", "7000.00", "L")},
      // Records of a header with the drop mark are never written.
      {"K1 9999 dropped\n 1 2 3\n", 3, 0, ""},
      // The drop mark on the older record of a group: the newer one stays.
      {"K1 9999 old\n 3.5\nK1 T1 new\n 3.5\n", 2, 1, rec("K1", "T1", "3500.00", "new")},
  };
  for (const Case& c : cases) {
    Scratch dir;
    dir.write("LIST.TXT", c.list);
    const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
    EXPECT_EQ(run.status, 0) << c.list;
    // Written records follow from the expected file, 54 bytes each.
    EXPECT_EQ(run.out, run_output(c.converted, c.duplicates, c.expected.size() / 54)) << c.list;
    EXPECT_DATA_FILE(dir, c.expected);
  }
}

TEST(Run, AppendModeUpdatesAndDeletesRecords) {
  Scratch dir;
  // Three old records plus one new, less one duplicate, leave three. The update replaces the whole
  // record, tag and label included, but only for the value it names: K1 with 7040.00 keeps its old
  // label.
  dir.write("DROMEL.DAT", rec("K1", "T1", "3500.00", "old label") +
                              rec("K1", "T1", "7040.00", "old label") +
                              rec("K2", "T1", "1000.00", "other"));
  dir.write("UPDATE.TXT", "K1 T2 new label\n 3.5\n");
  RunResult run = run_dromel(dir.path(), "UPDATE.TXT a\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, run_output(1, 1, 3));
  EXPECT_DATA_FILE(dir, rec("K1", "T2", "3500.00", "new label") +
                            rec("K1", "T1", "7040.00", "old label") +
                            rec("K2", "T1", "1000.00", "other"));

  // The second header gives only a key, so K2 takes over the tag 9999 and its 1000 deletes a
  // record as well. Three old and two new records make two duplicates, and both survivors are
  // dropped, which leaves one.
  dir.write("DELETE.TXT", "K1 9999 remove\n 7.040\nK2\n 1000\n");
  run = run_dromel(dir.path(), "DELETE.TXT a\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, run_output(2, 2, 1));
  EXPECT_DATA_FILE(dir, rec("K1", "T2", "3500.00", "new label"));
}

TEST(Run, RecordOrderKeyByBytesThenValueAsNumber) {
  Scratch dir;
  // 999.99 and 1000 stand on the two sides of the limit below which a value is multiplied by 1000,
  // so the smaller number typed gives the far larger record, 999990.00 against 1000.00.
  dir.write("LIST.TXT",
            "K1 T1 L\n 14.075 3.5 7.040\n"
            "a T a\n 1\nB T B\n 1\nABC T abc\n 1\nAB T ab\n 1\nK\xe9 T high\n 1\nKz T z\n 1\n"
            "K1 T1 L\n 999.99 1000\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
  EXPECT_EQ(run.status, 0);
  // As texts, "14075.00" would come before "3500.00"; as numbers it comes after "7040.00". Keys
  // compare as unsigned bytes: 0xE9 follows "z", where a signed comparison would put it before
  // "1", and lower case "a" follows every key with a capital letter. A key that begins another
  // comes first, AB before ABC.
  EXPECT_DATA_FILE(dir, rec("AB", "T", "1000.00", "ab") + rec("ABC", "T", "1000.00", "abc") +
                            rec("B", "T", "1000.00", "B") + rec("K1", "T1", "1000.00", "L") +
                            rec("K1", "T1", "3500.00", "L") + rec("K1", "T1", "7040.00", "L") +
                            rec("K1", "T1", "14075.00", "L") + rec("K1", "T1", "999990.00", "L") +
                            rec("Kz", "T", "1000.00", "z") + rec("K\xe9", "T", "1000.00", "high") +
                            rec("a", "T", "1000.00", "a"));
}

TEST(Run, AppendingAfterAPartialRecordKeepsTheRecordGrid) {
  Scratch dir;
  const std::string first = rec("A", "T1", "1000.00", "first");
  const std::string third = rec("C", "T1", "3000.00", "third");
  const std::string left_out = "dromel: DROMEL.DAT: 2 bytes at the end fill no record; left out\n";
  dir.write("DROMEL.DAT", first + third + "xy");
  // Two records of 54 bytes and two stray ones. A record added straight after them would start at
  // 110, two bytes off the grid, and it and all after it would be read shifted.
  ASSERT_EQ(dir.read("DROMEL.DAT").size(), 110u);
  dir.write("LIST.TXT", "B T1 second\n 2000\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT a\n");
  // Every line of the list was converted; the stray bytes alone make the status 3.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, left_out);
  EXPECT_EQ(run.out, run_output(1, 0, 3));
  EXPECT_DATA_FILE(dir, first + rec("B", "T1", "2000.00", "second") + third);

  // Nothing appended: the partial record is dropped.
  dir.write("DROMEL.DAT", first + third + "xy");
  dir.write("EMPTY.TXT", "");
  const RunResult empty = run_dromel(dir.path(), "EMPTY.TXT a\n");
  EXPECT_EQ(empty.status, 3);
  EXPECT_EQ(empty.err, left_out);
  EXPECT_DATA_FILE(dir, first + third);
}

// Bytes at the end of the data file that fill no record, as an older tool's
// interrupted append or a copy cut short leaves them, are left out of an
// append and named, with the status of a run that left out lines; the
// rewritten file, a whole number of records, says nothing the next time.
TEST(Run, BytesThatFillNoRecordAreNamedWhenLeftOut) {
  const std::string old_record = rec("A", "T1", "1000.00", "old");
  const std::string new_record = rec("B", "T1", "2000.00", "new");
  struct Case {
    std::size_t stray;  // bytes after the old record
    std::vector<std::string> args;  // the command line; the dialogue when empty
    char mode;
    int status;
    std::string err;
  };
  // 53 is the longest tail possible, one byte short of a record, and 1 is the case with the
  // singular wording. Status and message belong to append mode only and are the same in the
  // dialogue, with -a and with -aq.
  const Case cases[] = {
      {3, {}, 'a', 3, "dromel: DROMEL.DAT: 3 bytes at the end fill no record; left out\n"},
      {1, {"-a", "LIST.TXT"}, 'a', 3,
       "dromel: DROMEL.DAT: 1 byte at the end fills no record; left out\n"},
      {53, {"-aq", "LIST.TXT"}, 'a', 3,
       "dromel: DROMEL.DAT: 53 bytes at the end fill no record; left out\n"},
      // A new data file leaves out every old byte on purpose.
      {3, {}, 'n', 0, ""},
      {3, {"-n", "LIST.TXT"}, 'n', 0, ""},
      {0, {"-a", "LIST.TXT"}, 'a', 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stray) + " bytes, " + (c.args.empty() ? "dialogue" : c.args[0]));
    Scratch dir;
    dir.write("DROMEL.DAT", old_record + std::string(c.stray, 'x'));
    dir.write("LIST.TXT", "B T1 new\n 2000\n");
    // A case without arguments is run through the dialogue, with its mode letter as the answer;
    // otherwise standard input is empty and the arguments carry the mode.
    const RunResult run = run_dromel(dir.path(), c.args.empty() ? "LIST.TXT "s + c.mode + "\n" : "",
                                     {.args = c.args});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_DATA_FILE(dir, c.mode == 'a' ? old_record + new_record : new_record);
    // Only plain -a prints these counts on standard output. The two cases that use it differ in
    // their stray bytes but not in their report: the bytes show on standard error only.
    if (c.args.size() == 2 && c.args[0] == "-a") {
      EXPECT_EQ(run.out, "records 1 LIST.TXT\nrejected 0 LIST.TXT\nduplicates 0\ndropped 0\nwritten 2\n");
    }
    // Appends the same list to the file just written. Silence and status 0 show that no stray byte
    // was carried over.
    const RunResult again = run_dromel(dir.path(), "", {.args = {"-aq", "LIST.TXT"}});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
  }
}

TEST(Run, RecordsWrittenElsewhereAreReadWithinTheirFields) {
  // A key of 13 bytes and a value of 10 with no zero byte after them: they end
  // at their field's last byte, so neither runs on into the next field.
  Scratch dir;
  // Every field is filled to its last byte. The label begins with "5", so a value read past its
  // field would be 10005 and not 1000, and a key read past its own would take in the tag.
  std::string foreign(54, '\0');
  foreign.replace(0, 13, "ABCDEFGHIJKLM");
  foreign.replace(13, 5, "TAG12");
  foreign.replace(18, 10, "0000001000");
  foreign.replace(28, 26, "5 a label with no zero byt");
  dir.write("DROMEL.DAT", foreign);
  // Twelve characters, the longest key a list may give, and the beginning of the old record's
  // 13-byte key: the shorter one must sort first, although the two are the same up to its end.
  dir.write("LIST.TXT", "ABCDEFGHIJKL T1 twelve\n 2000\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT a\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, run_output(1, 0, 2));
  // The foreign record comes out byte for byte, without being shortened to leave room for zero
  // bytes.
  EXPECT_DATA_FILE(dir, rec("ABCDEFGHIJKL", "T1", "2000.00", "twelve") + foreign);
}

TEST(Run, AValueLineBeforeAnyHeader) {
  Scratch dir;
  dir.write("LIST.TXT", " 3.5\nK1 T1 L\n 1\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
  EXPECT_EQ(run.status, 0);
  // A value before any header is no error: it makes a record whose key, tag and label are empty,
  // and the empty key sorts before all others.
  EXPECT_DATA_FILE(dir, rec("", "", "3500.00", "") + rec("K1", "T1", "1000.00", "L"));
}

TEST(Run, HeaderFieldsCarryOverFromLineToLine) {
  Scratch dir;
  // A header replaces only the fields it gives. K2 keeps tag and label, K3 keeps the label, and K4
  // does too, because a note alone is no label. The comment line and the empty line leave the
  // header in force, so 4 and 5 still belong to K4.
  dir.write("LIST.TXT",
            "K1 T1 First label (note)\n 3.5\n"
            "K2\n 3.5\n"
            "K3 T3\n 3.5\n"
            "K4 T4 (only a note)\n 3.5\n"
            "* K9 T9 a comment\n 4\n"
            "\n 5\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_DATA_FILE(dir, rec("K1", "T1", "3500.00", "First label ") +
                            rec("K2", "T1", "3500.00", "First label ") +
                            rec("K3", "T3", "3500.00", "First label ") +
                            rec("K4", "T4", "3500.00", "First label ") +
                            rec("K4", "T4", "4000.00", "First label ") +
                            rec("K4", "T4", "5000.00", "First label "));
}

TEST(Run, ValueLinesGiveOneRecordPerNumber) {
  struct Case {
    const char* line;
    // In the order of the file, which is by value, and not in the order of the line.
    std::vector<const char*> values;
  };
  // One blank or apostrophe parts two numbers. A second blank, a tab after a number or a word such
  // as "abc" ends the line, and whatever follows is not read. The same holds at the start: after
  // the first blank or tab there must be a digit, so two blanks or ".5" give no record, and no
  // message either.
  const Case cases[] = {
      {" 14.075 7.040 3.5", {"3500.00", "7040.00", "14075.00"}},
      {" 14.075  7.040", {"14075.00"}},
      {" 14.075'7.040", {"7040.00", "14075.00"}},
      {" 7.040 abc 3.5", {"7040.00"}},
      {"  14.075", {}},
      {" .5", {}},
      {"\t14.075", {"14075.00"}},
      {"\t14.075\t7.040", {"14075.00"}},
      {" 0 0x10 1296.55 432.1234 10368.115",
       {"   0.00", "1296.55", "10368.12", "432123.41"}},
  };
  for (const Case& c : cases) {
    Scratch dir;
    dir.write("LIST.TXT", "K1 T1 L\n"s + c.line + "\n");
    const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
    EXPECT_EQ(run.status, 0) << c.line;
    std::string expected;
    // "432123.41" comes from single precision, whose steps near 432123 are 1/32: the one nearest
    // to 432123.4 is 432123.40625, which rounds to .41.
    for (const char* value : c.values) expected += rec("K1", "T1", value, "L");
    EXPECT_DATA_FILE(dir, expected);
  }
}

TEST(Run, AnExactHalfCentRoundsUp) {
  Scratch dir;
  // The eighths are exact in binary, so these are true halves of a cent. Rounding halves to the
  // even digit would give 1000.12 and 1000.62, though 1296.38 either way. The last number is below
  // 1000 and becomes 0.125, then 0.13.
  dir.write("LIST.TXT", "K1 T1 L\n 1000.125 1000.625 1296.375 0.000125\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_DATA_FILE(dir, rec("K1", "T1", "   0.13", "L") + rec("K1", "T1", "1000.13", "L") +
                            rec("K1", "T1", "1000.63", "L") + rec("K1", "T1", "1296.38", "L"));
}

TEST(Run, StoredValueTextsAreCopiedAsTheyStand) {
  // A record filed as "1000.12" for 1000.125 before halves rounded up is a
  // different number from the "1000.13" filed now, so both stay, unchanged.
  Scratch dir;
  // "0.125" has three decimals and no leading blanks, a text that a list would never produce. It
  // must not be turned into "   0.13" merely because the file is rewritten.
  const std::string stored = rec("K1", "T1", "1000.12", "old") + rec("K2", "T2", "0.125", "old");
  dir.write("DROMEL.DAT", stored);
  dir.write("LIST.TXT", "K1 T1 new\n 1000.125\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT a\n");
  EXPECT_EQ(run.status, 0) << run.err;
  // 1000.12 and 1000.13 are compared as the numbers their texts give, so the new record is no
  // duplicate and sorts after the old one.
  EXPECT_DATA_FILE(dir, rec("K1", "T1", "1000.12", "old") + rec("K1", "T1", "1000.13", "new") +
                            rec("K2", "T2", "0.125", "old"));
}

TEST(Run, RejectedLinesAreReportedAndTheRestIsConverted) {
  Scratch dir;
  dir.write("LIST.TXT",
            "K1 T1 good\n"                       // 1
            " 1\n"                               // 2
            "ABCDEFGHIJKLM T2 key too long\n"    // 3: rejected
            " 2 3\n"                             // 4: rejected, no key of its own
            "* a comment\n"                      // 5
            " 4\n"                               // 6: still rejected
            "K2 TTTTT tag too long\n"            // 7: rejected
            " 5\n"                               // 8: rejected
            "K3 T3 fine\n"                       // 9
            " 6 1e39 7\n"                        // 10: 1e39 rejected, 6 and 7 kept
            " 999999.995\n"                      // 11: rejected
            " 8 1e400\n"                         // 12: 1e400 rejected, 8 kept
            " 9\n");                             // 13
  const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
  EXPECT_EQ(run.status, 3);
  // Only kept values count as converted: 1, 6, 7, 8 and 9. A rejected header takes its value lines
  // with it until the next good header, so they are not filed under the key before it.
  EXPECT_EQ(run.out, run_output(5, 0, 5));
  EXPECT_DATA_FILE(dir, rec("K1", "T1", "1000.00", "good") + rec("K3", "T3", "6000.00", "fine") +
                            rec("K3", "T3", "7000.00", "fine") +
                            rec("K3", "T3", "8000.00", "fine") +
                            rec("K3", "T3", "9000.00", "fine"));
  std::vector<std::string> lines;
  // Cuts standard error into lines. The assertion comes before the cut, because a last line
  // without a line feed would leave `end` at npos and `at` would start over from zero.
  for (std::size_t at = 0; at < run.err.size();) {
    const std::size_t end = run.err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unfinished line on stderr: " << run.err;
    lines.push_back(run.err.substr(at, end - at));
    at = end + 1;
  }
  const char* const places[] = {"LIST.TXT:3: ", "LIST.TXT:4: ",  "LIST.TXT:6: ", "LIST.TXT:7: ",
                                "LIST.TXT:8: ", "LIST.TXT:10: ", "LIST.TXT:11: ", "LIST.TXT:12: "};
  // Must stop the test when it fails, since the loop below uses the same index for both lists. A
  // line with good and bad values, such as 10, has one message for its one bad value.
  ASSERT_EQ(lines.size(), std::size(places)) << run.err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Checks the place and that some reason follows it; the reasons themselves are left to other
    // tests.
    EXPECT_TRUE(lines[i].starts_with(places[i]) && lines[i].size() > std::strlen(places[i]))
        << lines[i];
  }
}

TEST(Run, AValueTooLargeForItsFieldSaysWhy) {
  // Near a million, single precision goes in steps of 1/16, so 999999.9375 is the last number
  // below 1000000 and is filed as 999999.94. The middle between the two is 999999.96875:
  // 999999.96874 still goes down, while the middle itself goes up to 1000000, whose text of ten
  // characters would leave no room for the zero byte.
  const struct {
    const char* token;
    const char* value;   // the record made, if any
    const char* reason;  // otherwise, what the message says after the value's text
  } cases[] = {
      {"999999.9375", "999999.94", nullptr},
      {"999999.96874", "999999.94", nullptr},
      {"999999.96875", nullptr, " is 1000000.00 in single precision, too large for its field"},
      {"999999.97", nullptr, " is 1000000.00 in single precision, too large for its field"},
      {"999999.995", nullptr, " is 1000000.00 in single precision, too large for its field"},
      {"1000000", nullptr, " too large for its field"},
      {"1e39", nullptr, " too large for its field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Scratch dir;
    dir.write("LIST.TXT", "K1 T1 L\n "s + c.token + "\n");
    const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
    if (c.value != nullptr) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_DATA_FILE(dir, rec("K1", "T1", c.value, "L"));
    } else {
      EXPECT_EQ(run.status, 3);
      // When the number typed looks small enough, the message also gives the value it was rounded
      // to, as otherwise the refusal would seem to contradict the list.
      EXPECT_EQ(run.err, "LIST.TXT:2: value \""s + c.token + "\"" + c.reason + "\n");
      EXPECT_DATA_FILE(dir, "");
    }
  }
}

TEST(Run, LongLinesAreReadWhole) {
  Scratch dir;
  // The label is cut to 25 characters, one less than its field. What follows on the same line is
  // still label text: had the line been read in pieces, "K2 T2" could pass for a new header.
  std::string list = "K1 T1 " + std::string(300, 'L') + " K2 T2 not a header\n ";
  std::string expected;
  // 5000 numbers of four digits, each with a separator, make a line of about 25,000 bytes. All are
  // 1000 or more, so none is multiplied, and they are already in file order.
  for (int value = 1000; value < 6000; ++value) {
    list += std::to_string(value) + (value % 2 ? "'" : " ");
    expected += rec("K1", "T1", std::to_string(value) + ".00", std::string(25, 'L'));
  }
  // The last value, 5999, is odd and so followed by an apostrophe, which becomes the line feed
  // that ends the line.
  list.back() = '\n';
  dir.write("LIST.TXT", list);
  const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
  EXPECT_EQ(run.status, 0);
  // EXPECT_TRUE keeps a failure from printing ten thousand progress lines.
  EXPECT_TRUE(run.out == run_output(5000, 0, 5000));
  EXPECT_DATA_FILE(dir, expected);
}

TEST(Run, DosTextModeList) {
  struct Case {
    std::string list;
    const char* what;
  };
  // The cases with zero bytes need the s suffix: from a plain literal, the string would end at the
  // first of them.
  const Case cases[] = {
      {"K1 T1 Label (x)\r\n 3.5 7\r\n", "CR LF"},
      {"K1 T1 Label (x)\n 3.5 7", "no line feed after the last line"},
      {"K1 T1 Label (x)\r\n 3.5 7\r\n\x1a" "K2 T2 after the end\r\n 9\r\n", "Ctrl-Z ends the list"},
      {"K1 T1 Label (x)\n 3.5 7\x1a 9\n", "Ctrl-Z in the middle of a line"},
      {"K1 T1 La\rbel (x)\r\r\n\r 3.\r5 7\r", "CRs anywhere"},
      {"K1 T1 Label (x)\n 3.5 7\n\0\0\0\n\0"s, "zero bytes that pad the end are empty lines"},
      {"K1 T1 Label (x)\n 3.5 7\n\x1a\0 9\n"s, "zero bytes after a Ctrl-Z are not the list's"},
  };
  // Every case must give the same two records and status 0, so text after a Ctrl-Z is neither
  // converted nor reported as rejected, and a carriage return vanishes wherever it stands, even
  // inside "3.5" or "Label".
  for (const Case& c : cases) {
    Scratch dir;
    dir.write("LIST.TXT", c.list);
    const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.out, run_output(2, 0, 2)) << c.what;
    EXPECT_TRUE(dir.read("DROMEL.DAT") ==
                rec("K1", "T1", "3500.00", "Label ") + rec("K1", "T1", "7000.00", "Label "))
        << c.what << "\n" << records_of(dir.read("DROMEL.DAT"));
  }
}

TEST(Run, EachRecordIsWrittenWithCleanFields) {
  // Longer texts first, then shorter ones: nothing of the first shows in the
  // later records' 54 bytes.
  Scratch dir;
  // The first record fills each text field up to its zero byte: 12 characters of key, 4 of tag and
  // 25 of label. Those made after it are far shorter, and whatever was not cleared would show
  // behind their texts. It sorts last although it was made first.
  dir.write("LIST.TXT",
            "ZLONGKEY1234 TTTT A label of 25 characters! (x)\n 999.99\n"
            "K T L\n 3.5\n"
            "K2\n 0\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT n\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_DATA_FILE(dir, rec("K", "T", "3500.00", "L") + rec("K2", "T", "   0.00", "L") +
                            rec("ZLONGKEY1234", "TTTT", "999990.00", "A label of 25 characters!"));
}

// Another user's run in a folder with the sticky bit (mode 1777, as /tmp),
// where a user may remove only the names of their own files unless the
// folder is theirs: a run that may not replace the data file fails, and
// leaves the folder as it found it, with no second name of the old file
// that it could not remove.
TEST(Run, AnotherUsersRunInAStickyFolderLeavesItAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "a run as another user needs root";
  constexpr uid_t kNobody = 65534;
  // The tool comes last, so that its own arguments can simply be added at the end.
  const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", kDromel};
  {
    // A trial run with --version, so that a machine where nobody cannot start the tool skips the
    // test and does not fail it. The scratch folder is opened to all first, as the run has to
    // enter it.
    Scratch probe;
    std::vector<std::string> args = as_nobody;
    args.push_back("--version");
    ASSERT_EQ(::chmod(probe.path().c_str(), 01777), 0);
    if (run_dromel(probe.path(), "", {.binary = "/usr/bin/setpriv", .args = args}).status != 0) {
      GTEST_SKIP() << "cannot run the tool as nobody here (setpriv, or the build's folder's permissions)";
    }
  }
  const std::string old_record = rec("K0", "T0", "1000.00", "old");
  const struct {
    const char* what;
    bool folder_is_nobodys, file_is_nobodys;
    int status;
    const char* err;
  } cases[] = {
      {"another user's file and folder", false, false, 1,
       "dromel: DROMEL.DAT: cannot put the new file in place: Operation not permitted\n"},
      {"the run's own folder", true, false, 0, ""},
      {"the run's own file", false, true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    if (c.folder_is_nobodys) {
      ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    }
    dir.write("DROMEL.DAT", old_record);
    // Anyone may write to the file and, with mode 1777, to the folder. What stops the first case
    // is the sticky bit alone, which ties replacing a name to owning the file or the folder.
    ASSERT_EQ(::chmod((dir / "DROMEL.DAT").c_str(), 0666), 0);
    if (c.file_is_nobodys) {
      ASSERT_EQ(::chown((dir / "DROMEL.DAT").c_str(), kNobody, kNobody), 0);
    }
    dir.write("LIST.TXT", "K1 T1 new\n 3.5\n");
    std::vector<std::string> args = as_nobody;
    args.insert(args.end(), {"-aq", "LIST.TXT"});
    const RunResult run = run_dromel(dir.path(), "", {.binary = "/usr/bin/setpriv", .args = args});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_DATA_FILE(dir, c.status == 0 ? old_record + rec("K1", "T1", "3500.00", "new") : old_record);
    // The refused run could still remove its own unfinished file, which belongs to it, but not a
    // second name of the old file, which belongs to root.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  }
}

// A folder the user may write in and pass through but not read can be
// neither locked nor synced, so that no new file there could be made
// durable: the run is refused at once, and the folder left as it was.
TEST(Run, AFolderTheUserMayNotReadIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a run as another user needs root";
  for (const bool data_file_exists : {false, true}) {
    SCOPED_TRACE(data_file_exists ? "a data file before" : "no data file before");
    Scratch dir;
    const std::string old_record = rec("K0", "T0", "1000.00", "old");
    if (data_file_exists) {
      dir.write("DROMEL.DAT", old_record);
      ASSERT_EQ(::chmod((dir / "DROMEL.DAT").c_str(), 0666), 0);
    }
    dir.write("LIST.TXT", "K1 T1 new\n 3.5\n");
    // Write and search permission for all, read permission for none. The data file itself can be
    // read and written by all, so the refusal can come only from the folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0333), 0);
    const RunResult run = run_dromel(
        dir.path(), "",
        {.binary = "/usr/bin/setpriv",
         .args = {"--reuid=65534", "--regid=65534", "--clear-groups", kDromel, "-aq", "LIST.TXT"}});
    // The usual statuses for a command that cannot be executed or found: the tool never ran, so
    // there is nothing to judge.
    if (run.status == 126 || run.status == 127) GTEST_SKIP() << "cannot run the tool as nobody here";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "dromel: cannot open the folder of DROMEL.DAT: Permission denied\n");
    if (data_file_exists) {
      EXPECT_DATA_FILE(dir, old_record);
    }
    const std::vector<std::string> names =
        data_file_exists ? std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"} : std::vector<std::string>{"LIST.TXT"};
    // The test runs as root here, which may list the folder in spite of its mode.
    EXPECT_EQ(dir.names(), names);
  }
}

TEST(Run, TheRewriteKeepsTheDataFilesPermissions) {
  for (const char* mode : {"a", "n"}) {
    Scratch dir;
    dir.write("DROMEL.DAT", rec("K1", "T1", "1000.00", "old"));
    // Set explicitly, so that it does not depend on the mask; under the common mask 022 a file
    // made anew would have 0644. New mode, too, takes the permissions of the file it replaces.
    ASSERT_EQ(::chmod((dir / "DROMEL.DAT").c_str(), 0640), 0);
    dir.write("LIST.TXT", "K2 T2 new\n 3.5\n");
    const RunResult run = run_dromel(dir.path(), "LIST.TXT\n"s + mode + "\n");
    EXPECT_EQ(run.status, 0);
    struct stat status;
    ASSERT_EQ(::stat((dir / "DROMEL.DAT").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << mode;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"})) << mode;
  }
}

TEST(Run, TheRewriteKeepsTheGroupInASetGroupIdFolder) {
  // A user who is no superuser, in a folder whose set-group-ID bit gives new
  // files the folder's group: the data file keeps its own group wherever the
  // user may set it, and its permission bits either way.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "running as another user needs root and setpriv";
  }
  constexpr uid_t kUser = 65534;
  // The user's primary group, a further group they belong to, one they do not belong to, and the
  // group the folder gives to new files.
  constexpr gid_t kPrimary = 65534, kMember = 4242, kOther = 4343, kFolderGroup = 4444;
  const struct {
    // The data file's group before the run and after it. A user without privileges may give a file
    // only to a group of their own, so with kOther the new file stays in the group the folder gave
    // it.
    gid_t group, kept;
  } cases[] = {{kPrimary, kPrimary}, {kMember, kMember}, {kOther, kFolderGroup}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    Scratch dir;
    // The other user must be able to pass through the scratch folder to reach the shared one.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto folder = dir / "shared";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kUser, kFolderGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    dir.write("shared/LIST.TXT", "K1 T1 new\n 3.5\n");
    dir.write("shared/DROMEL.DAT", rec("K0", "T0", "1000.00", "old"));
    ASSERT_EQ(::chown((folder / "DROMEL.DAT").c_str(), kUser, c.group), 0);
    ASSERT_EQ(::chmod((folder / "DROMEL.DAT").c_str(), 0640), 0);
    const RunResult run = run_dromel(
        folder, "LIST.TXT a\n",
        {.binary = "/usr/bin/setpriv",
         .args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kPrimary),
                  "--groups=" + std::to_string(kMember), "--", kDromel}});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat status;
    ASSERT_EQ(::stat((folder / "DROMEL.DAT").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kUser);
    EXPECT_EQ(status.st_gid, c.kept);
    // No bit may be lost or added, even where the group could not be kept.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.read("shared/DROMEL.DAT"),
              rec("K0", "T0", "1000.00", "old") + rec("K1", "T1", "3500.00", "new"));
  }
}

TEST(Run, NothingButTheDataFileIsLeftBehind) {
  // No records at all, ordinary ones, only dropped ones and only rejected ones, so that the file
  // may end up empty in three ways.
  const char* const lists[] = {"", "K1 T1 L\n 1 2 3\n", "K1 9999 L\n 1\n", "K1 T1 L\n 1e39\n"};
  for (const char* list : lists) {
    for (const char* mode : {"a", "n"}) {
      Scratch dir;
      dir.write("LIST.TXT", list);
      run_dromel(dir.path(), "LIST.TXT\n"s + mode + "\n");
      // The first run finds no data file and the second replaces the one just made. Neither status
      // is checked, since the last list gives 3; only the names matter here.
      run_dromel(dir.path(), "LIST.TXT\n"s + mode + "\n");
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}))
          << list << " " << mode;
    }
  }
}

TEST(Run, AListThatIsStandardInputIsWhatFollowsTheAnswers) {
  std::string long_list = "K1 T1 lab\n";
  // 2000 lines of six bytes after the header, about 12,000 bytes, so that the list goes on beyond
  // what was read along with the answers. Losing or repeating the part already read would change
  // the expected records.
  std::string long_expected;
  for (int value = 1000; value < 3000; ++value) {
    long_list += ' ' + std::to_string(value) + "\n";
    long_expected += rec("K1", "T1", std::to_string(value) + ".00", "lab");
  }
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
    int status;
    std::string err;
  };
  // Lines are counted from the first one of the list, not of the input: the rejected header is the
  // third line typed but is reported as /dev/stdin:1.
  const Case cases[] = {
      {"a short list", "/dev/stdin\nN\nK1 T1 lab\n 1.5\n", rec("K1", "T1", "1500.00", "lab"), 0, ""},
      {"both answers on one line", "/dev/stdin N\nK1 T1 lab\n 1.5\n",
       rec("K1", "T1", "1500.00", "lab"), 0, ""},
      {"a list longer than the console reads ahead", "/dev/stdin\nn\n" + long_list, long_expected,
       0, ""},
      {"its lines counted from the first after the answers",
       "/dev/stdin\nN\nKEY_FAR_TOO_LONG T1 L\n 1\n", "", 3,
       "/dev/stdin:1: key \"KEY_FAR_TOO_LONG\" longer than 12 characters\n"
       "/dev/stdin:2: value \"1\" follows a rejected header line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Standard input as a pipe, and as a file.
    Scratch pipe, file;
    const RunResult piped = run_dromel(pipe.path(), c.input);
    EXPECT_EQ(piped.status, c.status);
    EXPECT_EQ(piped.err, c.err);
    EXPECT_DATA_FILE(pipe, c.expected);
    file.write("INPUT", c.input);
    // The shell receives the tool as $0 and replaces itself with it, so the status is the tool's
    // own and its standard input is the file, open at its beginning.
    const RunResult redirected = run_dromel(
        file.path(), "", {.binary = "/bin/sh", .args = {"-c", "exec \"$0\" < INPUT", kDromel}});
    EXPECT_EQ(redirected.status, c.status);
    EXPECT_EQ(redirected.err, c.err);
    EXPECT_DATA_FILE(file, c.expected);
    // Typed as the name of the file standard input was opened on.
    auto by_name = [](std::string text) {
      // Ends because "INPUT" does not contain the text it replaces. It is used on the input and on
      // the expected messages alike, as these name the list the way it was typed.
      for (std::size_t at; (at = text.find("/dev/stdin")) != std::string::npos;) {
        text.replace(at, std::strlen("/dev/stdin"), "INPUT");
      }
      return text;
    };
    Scratch named;
    named.write("INPUT", by_name(c.input));
    // The file holds both the answers and the list. Opened afresh by its name, it would be read
    // from the top, and the answers "INPUT" and "N" would be taken for header lines; it must be
    // recognised as standard input and continued after them.
    const RunResult typed = run_dromel(
        named.path(), "", {.binary = "/bin/sh", .args = {"-c", "exec \"$0\" < INPUT", kDromel}});
    EXPECT_EQ(typed.status, c.status);
    EXPECT_EQ(typed.err, by_name(c.err));
    EXPECT_DATA_FILE(named, c.expected);
  }
}

// ------------------------------------------------ links as the data file

TEST(Run, ASymbolicLinkIsFollowedAndStaysALink) {
  // Two folders share one data file through links; the one it is in need
  // not call it DROMEL.DAT.
  for (const std::string target : {"DROMEL.DAT", "shared.dat"}) {
    SCOPED_TRACE(target);
    Scratch dir;
    for (const char* folder : {"shared", "work", "other"}) std::filesystem::create_directory(dir / folder);
    const std::string old_record = rec("K0", "T0", "1000.00", "old");
    dir.write("shared/" + target, old_record);
    ASSERT_EQ(::chmod((dir / "shared" / target).c_str(), 0640), 0);
    // What a killed run left where the new file is made, and a user's file.
    const std::string leftover = target + ".dromel~new~12~0123456789abcdef";
    // Named after the file the link leads to, and in that file's folder, since that is where the
    // new file is made. A run that cleared only beside the link would leave it.
    dir.write("shared/" + leftover, "old");
    dir.write("shared/" + target + ".bak", "mine");
    for (const char* folder : {"work", "other"}) {
      std::filesystem::create_symlink("../shared/" + target, dir / folder / "DROMEL.DAT");
    }
    dir.write("work/LIST.TXT", "K1 T1 from work\n 3.5\n");
    dir.write("other/LIST.TXT", "K2 T2 from other\n 7\n");

    const RunResult work = run_dromel(dir / "work", "LIST.TXT a\n");
    EXPECT_EQ(work.status, 0) << work.err;
    const RunResult other = run_dromel(dir / "other", "LIST.TXT a\n");
    EXPECT_EQ(other.status, 0) << other.err;

    // The second run, started in another folder, must find what the first one wrote. Had the first
    // replaced its link with a file of its own, the record from work would be missing here.
    const std::string both = old_record + rec("K1", "T1", "3500.00", "from work") +
                             rec("K2", "T2", "7000.00", "from other");
    EXPECT_EQ(dir.read("shared/" + target), both);
    for (const char* folder : {"work", "other"}) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir / folder / "DROMEL.DAT")) << folder;
      EXPECT_EQ(dir.read(std::string(folder) + "/DROMEL.DAT"), both) << folder;
    }
    struct stat status;
    ASSERT_EQ(::stat((dir / "shared" / target).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.read("shared/" + target + ".bak"), "mine");
    std::vector<std::string> shared;
    // Lists the shared folder itself. The order of a directory listing is unspecified, hence the
    // sort. The leftover is gone and the user's .bak file is still there.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "shared")) {
      shared.push_back(entry.path().filename().string());
    }
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{target, target + ".bak"}));
  }
}

TEST(Run, ASymbolicLinkToNothingIsRefused) {
  struct Case {
    const char* target;
    const char* message;  // after "dromel: "
  };
  const Case cases[] = {
      {"missing", "DROMEL.DAT: a symbolic link to a file that does not exist"},
      {"nowhere/missing", "DROMEL.DAT: a symbolic link to a file that does not exist"},
      // A link to itself cannot be followed at all.
      {"DROMEL.DAT", "cannot open DROMEL.DAT: Too many levels of symbolic links"},
  };
  // New mode needs no old records, yet it is refused as well: the run does not create the file
  // that the link names.
  for (const Case& c : cases) {
    for (const char* mode : {"a", "n"}) {
      SCOPED_TRACE(std::string(c.target) + " " + mode);
      Scratch dir;
      dir.write("LIST.TXT", "K1 T1 L\n 3.5\n");
      std::filesystem::create_symlink(c.target, dir / "DROMEL.DAT");
      const RunResult run = run_dromel(dir.path(), "LIST.TXT\n"s + mode + "\n");
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, dialogue_prefix() + kNotFound);
      EXPECT_EQ(run.err, "dromel: "s + c.message + "\n");
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
      EXPECT_TRUE(std::filesystem::is_symlink(dir / "DROMEL.DAT"));
    }
  }
}

TEST(Run, AHardLinkKeepsTheOldRecords) {
  // A snapshot made with `cp -al` shares the data file with the live folder;
  // the rewrite gives the name DROMEL.DAT a new file and leaves the snapshot.
  Scratch dir;
  std::filesystem::create_directory(dir / "snapshot");
  const std::string old_record = rec("K0", "T0", "1000.00", "old");
  dir.write("DROMEL.DAT", old_record);
  std::filesystem::create_hard_link(dir / "DROMEL.DAT", dir / "snapshot" / "DROMEL.DAT");
  dir.write("LIST.TXT", "K1 T1 new\n 3.5\n");
  const RunResult run = run_dromel(dir.path(), "LIST.TXT a\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_DATA_FILE(dir, old_record + rec("K1", "T1", "3500.00", "new"));
  // The old records are still under the other name, so the rewrite did not write into the shared
  // file.
  EXPECT_EQ(dir.read("snapshot/DROMEL.DAT"), old_record);
  // The live name now stands for a new file of its own, with no link left to the snapshot.
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "DROMEL.DAT"), 1u);
}

TEST(Run, WhatKilledRunsLeftIsClearedAndNothingElse) {
  Scratch dir;
  dir.write("LIST.TXT", "K1 T1 L\n 1\n");
  // The names that are cleared are the data file's name, ".dromel~old~" or ".dromel~new~", a
  // decimal number, "~" and 16 hexadecimal digits in lower case. Among the others below, one has
  // 15 digits, one no number, one capitals, one something after the digits, one a letter in the
  // number, and one belongs to another data file.
  const std::vector<std::string> leftovers = {"DROMEL.DAT.dromel~old~17~0123456789abcdef",
                                              "DROMEL.DAT.dromel~new~4242~fedcba9876543210"};
  // A user's own files, however much they look like a run's.
  const std::vector<std::string> others = {
      "DROMEL.DAT-previous-17",       "DROMEL.DAT-unfinished-4242",
      "DROMEL.DAT-previous-20240101", "DROMEL.DAT.bak",
      "DROMEL.DAT.dromel~new~12~0123456789abcde",
      "DROMEL.DAT.dromel~new~~0123456789abcdef",
      "DROMEL.DAT.dromel~new~12~0123456789ABCDEF",
      "DROMEL.DAT.dromel~old~12~0123456789abcdef.txt",
      "DROMEL.DAT.dromel~old~1x~0123456789abcdef",
      "OTHER.DAT.dromel~new~12~0123456789abcdef"};
  for (const auto& name : leftovers) dir.write(name, "old");
  for (const auto& name : others) dir.write(name, "mine");
  EXPECT_EQ(run_dromel(dir.path(), "LIST.TXT a\n").status, 0);
  // All names that must still be there, sorted for the comparison with dir.names().
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {"DROMEL.DAT", "LIST.TXT"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.names(), expected);
  for (const auto& name : others) EXPECT_EQ(dir.read(name), "mine") << name;

  // A list of the run's own, though it has such a name, is read and stays.
  const std::string named_like_one = "DROMEL.DAT.dromel~new~99~0123456789abcdef";
  dir.write(named_like_one, "K2 T2 M\n 2\n");
  // Clearing must leave out the list of this very run; removed before it was read it would be
  // lost, and removed afterwards the user's file would be gone.
  const RunResult run = run_dromel(dir.path(), named_like_one + " a\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dir.read(named_like_one), "K2 T2 M\n 2\n");
  EXPECT_DATA_FILE(dir, rec("K1", "T1", "1000.00", "L") + rec("K2", "T2", "2000.00", "M"));
}

}  // namespace
}  // namespace dromel_test
