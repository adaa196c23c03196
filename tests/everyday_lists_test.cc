// Lists as users hand them over by mistake or as today's editors save them,
// and what each run makes of them: a table of lists and outcomes, each run
// on the command line in a folder whose DROMEL.DAT holds three records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run_tool.h"
#include "utf16_text.h"

namespace dromel_test {
namespace {

using namespace std::string_literals;

// Checks the data file, output and exit status that come of odd lists: byte order marks, UTF-16,
// stray zero bytes, data files given as lists, lines rejected or cut short. Each row of the table
// goes through run_on, which sets up a folder of its own, runs the tool once and hands back an
// Outcome. Many expectations are not spelled out: the row names a plainer list, that list is run
// with the same options, and the two outcomes are compared. Both runs start from the records
// below, so an append has old records to merge with and a refused run has something to leave
// alone.
const std::string kOldFile = record_image("OLD", "T1", "1000.00", "old") +
                             record_image("OLD", "T1", "2000.00", "old") +
                             record_image("OLD", "T1", "3000.00", "old");

struct Outcome {
  std::string data_file;  // "" when there is none
  std::string out, err;
  int status;
};

// Runs the command line with `options` and the list, or, for the options
// {"A"} or {"N"}, the dialogue with that mode answer.
Outcome run_on(const std::string& list, const std::vector<std::string>& options) {
  Scratch dir;
  dir.write("DROMEL.DAT", kOldFile);
  dir.write("LIST.TXT", list);
  // Only a lone A or N selects the dialogue; {"-n"} or {"-n", "--allow-empty"} goes to the command
  // line.
  const bool dialogue = options.size() == 1 && (options[0] == "A" || options[0] == "N");
  std::vector<std::string> args = options;
  args.push_back("LIST.TXT");
  // The dialogue gets the list's name and the mode as two lines of input, such as "LIST.TXT\nN\n";
  // the command line gets no input and the name as its last argument.
  const RunResult run = dialogue ? run_dromel(dir.path(), "LIST.TXT\n" + options[0] + "\n")
                                 : run_dromel(dir.path(), "", {.args = args});
  // The file is read into the Outcome here because dir goes out of scope with this return.
  return {dir.exists("DROMEL.DAT") ? dir.read("DROMEL.DAT") : "", run.out, run.err, run.status};
}

TEST(EverydayLists, WhatEachListGives) {
  // The yardstick for the byte order mark and UTF-16 rows, which must all come out as these UTF-8
  // bytes do.
  const std::string plain = "K1 T1 M\xC3\xBCnze\r\n 1.5 2\r\n";
  // A list of three MiB, lines of ten bytes.
  std::string long_list;
  while (long_list.size() < (3u << 20)) long_list += long_list.size() % 20 == 0 ? "K1 T1 abc\n" : " 1.5 2.25\n";
  // A copy, because long_list itself is needed without the zero byte by the row that pads its end.
  std::string late_zero = long_list;
  // 5 << 19 is 2621440, a multiple of ten and so the start of a line; three bytes on is still in
  // that line, number 2621440 / 10 + 1 = 262145.
  late_zero[(5u << 19) + 3] = '\0';
  const std::string late_zero_line = std::to_string((5u << 19) / 10 + 1);
  // 250 value lines that each leave a number out: the first 200 named, the
  // rest counted.
  std::string many = "K1 T1 a\n", many_kept = many, many_told;
  for (int i = 1; i <= 250; ++i) {
    // For i = 1 the list gets " 1  2", of which only " 1" is kept, since the second space ends the
    // numbers.
    many += ' ' + std::to_string(i) + "  2\n";
    many_kept += ' ' + std::to_string(i) + "\n";
    if (i <= 200) {
      many_told += "LIST.TXT:" + std::to_string(i + 1) + ": warning: \" 2\" left out after " + std::to_string(i) +
                   ": a value line ends at a second space\n";
    }
  }
  many_told += "LIST.TXT: warning: 50 more value lines leave out numbers\n";
  // The count of 3 is that of kOldFile and must change with it.
  const std::string nothing_to_renew =
      "dromel: the list holds no records; DROMEL.DAT left as it was, with its 3 records "
      "(--allow-empty makes it empty)\n";
  const std::string merge_hint =
      "dromel: LIST.TXT: not a list but the records of a data file (a zero byte in line 1); "
      "to add them: dromel-dump --list LIST.TXT | dromel -a -\n";
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> options;
    // The run gives the DROMEL.DAT a run of this list gives; and its summary
    // and status too, unless the status is given.
    std::optional<std::string> same_as;
    // The status and standard error, and whether DROMEL.DAT is left as it
    // was.
    int status = -1;
    // An empty string demands that nothing is written to standard error; without a value it goes
    // unchecked.
    std::optional<std::string> err;
    bool kept = false;
  };
  // Rows are filled by position, so a new field belongs at the end of Case. For same_as, {} means
  // no comparison, while "" means comparison with a run of an empty list. Lists with zero bytes
  // inside a literal need the s suffix, or the string would stop at the first zero.
  const Case cases[] = {
      {"only rejected lines under -n: DROMEL.DAT kept", "Error: connection refused\n", {"-n"}, {}, 1,
       "LIST.TXT:1: tag \"connection\" longer than 4 characters\n" + nothing_to_renew, true},
      {"a CSV file under -n: DROMEL.DAT kept", "BRG-6206,STK1,Deep groove ball,9.5\r\n", {"-nq"}, {}, 1,
       "LIST.TXT:1: key \"BRG-6206,STK1,Deep\" longer than 12 characters\n" + nothing_to_renew, true},
      {"only rejected lines under -n --allow-empty: emptied", "Error: connection refused\n", {"-n", "--allow-empty"},
       "", 3, "LIST.TXT:1: tag \"connection\" longer than 4 characters\n"},
      {"only rejected lines in the dialogue: emptied as always", "Error: connection refused\n", {"N"}, "", 3,
       "LIST.TXT:1: tag \"connection\" longer than 4 characters\n"},
      {"a UTF-8 byte order mark is no part of the first line", "\xEF\xBB\xBF" + plain, {"-n"}, plain, -1, ""},
      {"a UTF-8 byte order mark before an append", "\xEF\xBB\xBF" + plain, {"-a"}, plain, -1, ""},
      {"UTF-16 LE with CR LF is the same text in UTF-8", utf16(u"K1 T1 M\u00FCnze\r\n 1.5 2\r\n", false), {"-n"},
       plain, -1, ""},
      {"UTF-16 BE with CR LF is the same text in UTF-8", utf16(u"K1 T1 M\u00FCnze\r\n 1.5 2\r\n", true), {"-a"},
       plain, -1, ""},
      {"UTF-16 ends at a Ctrl-Z as any list does", utf16(u"K1 T1 M\u00FCnze\r\n 1.5 2\r\n\x1A 3\r\n", false),
       {"-n"}, plain, -1, ""},
      {"a UTF-16 surrogate without its pair is a rejected line",
       utf16(u"K1 T1 M\u00FCnze\r\n 1.5 2\r\n 4 \xD83D 5\r\n", false), {"-a"},
       plain, 3, "LIST.TXT:3: not UTF-16: surrogate D83D without the low surrogate after it\n"},
      {"an odd byte at the end of UTF-16 is a rejected line", utf16(u"K1 T1 M\u00FCnze\r\n 1.5 2\r\n", true) + "x",
       {"-a"}, plain, 3, "LIST.TXT:3: not UTF-16: an odd byte at the end of the list\n"},

      {"a zero byte early: no text", "K1 T1 a\n 1\0 2\n 3\n"s, {"-a"}, {}, 1,
       "dromel: LIST.TXT: not a text file: a zero byte in line 2\n", true},
      {"a zero byte early: no text", "K1 T1 a\n 1\0 2\n 3\n"s, {"N"}, {}, 1,
       "dromel: LIST.TXT: not a text file: a zero byte in line 2\n", true},
      {"a zero byte late, past the first pieces: no text", late_zero, {"-n"}, {}, 1,
       "dromel: LIST.TXT: not a text file: a zero byte in line " + late_zero_line + "\n", true},
      {"a zero byte late, past the first pieces: no text", late_zero, {"A"}, {}, 1,
       "dromel: LIST.TXT: not a text file: a zero byte in line " + late_zero_line + "\n", true},
      {"a data file given as a list", kOldFile, {"-a"}, {}, 1, merge_hint, true},
      {"a data file given as a list", kOldFile, {"N"}, {}, 1, merge_hint, true},
      {"zero bytes that pad the end are read as today", long_list + std::string(5000, '\0'), {"-a"}, long_list, -1, ""},
      {"zero bytes after a Ctrl-Z are read as today", plain + "\x1a\0\0 7\n"s, {"-n"}, plain, -1, ""},

      {"numbers a value line leaves out are named by line, the records as the scan always gave them",
       "K1 T1 a\n 14,075 7,040\n 1  2 3\n* note\n 1\t2\n 5 -3\n", {"-a"},
       "K1 T1 a\n 14 7\n 1\n* note\n 1\n 5\n", -1,
       "LIST.TXT:2: warning: \",075\" left out after 14: a number ends at \",\"\n"
       "LIST.TXT:3: warning: \" 2 3\" left out after 1: a value line ends at a second space\n"
       "LIST.TXT:5: warning: \"\\x092\" left out after 1: a number ends at a tab\n"
       "LIST.TXT:6: warning: \"-3\" left out after 5: a value line ends at \"-\"\n"},
      {"numbers a value line leaves out are named in the dialogue too", "K1 T1 a\n 5 -3\n", {"N"},
       "K1 T1 a\n 5\n", -1, "LIST.TXT:2: warning: \"-3\" left out after 5: a value line ends at \"-\"\n"},
      {"the first 200 lines that leave numbers out are named, the rest counted", many, {"-a"}, many_kept, -1,
       many_told},
      {"notes after the numbers, and text within them, start no number",
       "K1 T1 a\n 14.075 7.040  checked\n 9 10kg 11\n 3.5 (kg)\n", {"-n"}, "K1 T1 a\n 14.075 7.040\n 9 10 11\n 3.5\n",
       -1, ""},
  };
  for (const Case& c : cases) {
    // Takes the first option unasked, so every row needs at least one.
    SCOPED_TRACE(c.what + std::string(" with ") + c.options[0]);
    const Outcome got = run_on(c.list, c.options);
    if (c.same_as) {
      const Outcome expected = run_on(*c.same_as, c.options);
      // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps the binary contents of both
      // files out of a failure message.
      EXPECT_TRUE(got.data_file == expected.data_file) << "DROMEL.DAT differs";
      // A row with its own status, such as 3 for a rejected line, shares only the data file with
      // the plainer list; its summary is not compared.
      if (c.status < 0) {
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.status, expected.status);
      }
    }
    if (c.status >= 0) {
      EXPECT_EQ(got.status, c.status);
    }
    if (c.err) {
      EXPECT_EQ(got.err, *c.err);
    }
    // Checked against the starting bytes themselves, not against a second run.
    if (c.kept) {
      EXPECT_TRUE(got.data_file == kOldFile) << "DROMEL.DAT was changed";
    }
  }
}

}  // namespace
}  // namespace dromel_test
