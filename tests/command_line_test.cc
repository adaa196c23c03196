// The command line for scripts: the mode and the lists as arguments, one
// run and one rewrite for all of them. Each list converts as a run of its
// own would, so the data file must come out byte for byte as the dialogue
// leaves it after one run per list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"

namespace dromel_test {
namespace {

using namespace std::string_literals;

const std::string kUsage =
    "usage: dromel -a | --append [-q | --quiet] [-b | --backup] [--dry-run] [-f | --file FILE] [--] LIST...\n"
    "       dromel -n | --new [-q | --quiet] [-b | --backup] [--allow-empty] [--dry-run] [-f | --file FILE] [--] LIST...\n"
    "       dromel\n"
    "       dromel -h | --help | --version\n"
    "Try 'dromel --help'.\n";

std::string rec(std::string_view key, std::string_view tag, std::string_view value,
                std::string_view label) {
  return record_image(key, tag, value, label);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

RunResult run_args(const Scratch& dir, std::vector<std::string> args, std::string_view input = "") {
  return run_dromel(dir.path(), input, {.args = std::move(args)});
}

struct List {
  std::string name, text;
};

// What the dialogue leaves after one run per list, the first in `mode` ("a"
// or "n") and the rest appended: the data file (empty when there is none),
// standard error of all the runs, and the highest exit status.
struct Sequential {
  std::string data_file, err;
  int status = 0;
};
Sequential one_run_per_list(const std::string& old_file, bool has_old_file, const char* mode,
                            const std::vector<List>& lists) {
  Scratch dir;
  if (has_old_file) dir.write("DROMEL.DAT", old_file);
  Sequential result;
  // What a run says of the old file it rewrote, once it is rewritten: one
  // run says it after all its lists.
  std::string data_file_lines;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    dir.write(lists[i].name, lists[i].text);
    const RunResult run = run_dromel(dir.path(), lists[i].name + "\n" + (i == 0 ? mode : "a") + "\n");
    for (std::size_t at = 0; at < run.err.size();) {
      const std::size_t end = std::min(run.err.find('\n', at), run.err.size() - 1) + 1;
      const std::string line = run.err.substr(at, end - at);
      (line.starts_with("dromel: DROMEL.DAT: ") ? data_file_lines : result.err) += line;
      at = end;
    }
    result.status = std::max(result.status, run.status);
  }
  result.err += data_file_lines;
  result.data_file = dir.exists("DROMEL.DAT") ? dir.read("DROMEL.DAT") : "";
  return result;
}

// The same lists in one run of the command line.
RunResult one_run(const std::string& old_file, bool has_old_file, const char* mode,
                  const std::vector<List>& lists, std::string& data_file) {
  Scratch dir;
  if (has_old_file) dir.write("DROMEL.DAT", old_file);
  std::vector<std::string> args = {mode == "a"s ? "-a" : "-n"};
  for (const List& list : lists) {
    dir.write(list.name, list.text);
    args.push_back(list.name);
  }
  const RunResult run = run_args(dir, args);
  data_file = dir.exists("DROMEL.DAT") ? dir.read("DROMEL.DAT") : "";
  return run;
}

// The numbers of a summary's lines that start with `word`, added up.
std::uint64_t summed(const std::string& summary, std::string_view word) {
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < summary.size(); at = summary.find('\n', at) + 1) {
    if (summary.compare(at, word.size() + 1, std::string(word) + " ") == 0) {
      sum += std::stoull(summary.substr(at + word.size() + 1));
    }
  }
  return sum;
}

void expect_one_run_as_one_per_list(const std::string& old_file, bool has_old_file,
                                    const char* mode, const std::vector<List>& lists) {
  const Sequential expected = one_run_per_list(old_file, has_old_file, mode, lists);
  std::string data_file;
  const RunResult run = one_run(old_file, has_old_file, mode, lists, data_file);
  EXPECT_EQ(run.status, expected.status);
  EXPECT_TRUE(data_file == expected.data_file)
      << data_file.size() / 54 << " records, expected " << expected.data_file.size() / 54;
  EXPECT_EQ(run.err, expected.err);
  // Every record of the run is accounted for once in the summary.
  const std::uint64_t old_records = mode == "a"s ? old_file.size() / 54 : 0;
  EXPECT_EQ(old_records + summed(run.out, "records"),
            summed(run.out, "duplicates") + summed(run.out, "dropped") + summed(run.out, "written"))
      << run.out;
  EXPECT_EQ(summed(run.out, "written"), data_file.size() / 54) << run.out;
}

// Three lists that meet each other's records: A updates an old record and
// deletes another, B starts with a value before any header and brings the
// deleted record back, then has a rejected header; C deletes a record of A.
const std::vector<List> kMeetingLists = {
    {"A.TXT", "K1 T2 a\n 1 4\nK2 9999 del\n 5\n"},
    {"B.TXT", " 7\nK2 T3 b\n 5 1\nABCDEFGHIJKLM T x\n 9\n"},
    {"C.TXT", "K1 9999 x\n 1\n"},
};
const std::string kMeetingOld = rec("K1", "T1", "4000.00", "old") + rec("K2", "T1", "5000.00", "old");
const std::string kMeetingErr =
    "B.TXT:4: key \"ABCDEFGHIJKLM\" longer than 12 characters\n"
    "B.TXT:5: value \"9\" follows a rejected header line\n";

// ------------------------------------------- one run, as one run per list

TEST(CommandLine, ListsThatMeetEachOthersRecords) {
  for (const char* mode : {"a", "n"}) {
    SCOPED_TRACE(mode);
    expect_one_run_as_one_per_list(kMeetingOld, true, mode, kMeetingLists);
  }
  // And what that is: B's first value has a record image of its own, empty.
  std::string data_file;
  const RunResult run = one_run(kMeetingOld, true, "a", kMeetingLists, data_file);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, kMeetingErr);
  EXPECT_EQ(data_file, rec("", "", "7000.00", "") + rec("K1", "T2", "4000.00", "a") +
                           rec("K2", "T3", "1000.00", "b") + rec("K2", "T3", "5000.00", "b"));
}

TEST(CommandLine, TableOfListsAsOneRunPerList) {
  const struct Case {
    const char* what;
    std::string old_file;
    bool has_old_file;
    std::vector<List> lists;
  } cases[] = {
      {"one list", "", false, {{"L.TXT", "K1 T1 L\n 1 2 2\n"}}},
      {"no data file yet", "", false, kMeetingLists},
      {"empty lists", rec("K1", "T1", "1000.00", "x"), true,
       {{"E1.TXT", ""}, {"L.TXT", "K2 T2 y\n 3\n"}, {"E2.TXT", "* only a comment\n"}}},
      {"the same list twice", "", false,
       {{"L.TXT", "K1 T1 L\n 1 2\nK1 9999 d\n 2\n"}, {"L.TXT", "K1 T1 L\n 1 2\nK1 9999 d\n 2\n"}}},
      {"an unsorted old file with duplicates and a partial record",
       rec("K2", "T1", "2000.00", "b") + rec("K1", "T1", "1000.00", "a") +
           rec("K2", "T9", "2000.00", "c") + "xy",
       true, {{"L1.TXT", "K2 T3 d\n 2\n"}, {"L2.TXT", "K0 T0 e (x)\r\n 0.5\r\n\x1a K9\n"}}},
      {"headers that reach no further than their list", "", false,
       {{"L1.TXT", "K1 T1 long label\n 1\nK2\n"}, {"L2.TXT", "K3\n 2\n"}, {"L3.TXT", " 3\n"}}},
      {"rejected lines in several lists", "", false,
       {{"L1.TXT", "K1 TTTTT x\n 1\nK2 T2 y\n 2 1e39\n"}, {"L2.TXT", " 999999.995\nK3 T3\n 3\n"}}},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"a", "n"}) {
      SCOPED_TRACE(std::string(c.what) + ", mode " + mode);
      expect_one_run_as_one_per_list(c.old_file, c.has_old_file, mode, c.lists);
    }
  }
}

// A list of a few keys, tags and values, so that records meet: headers with
// and without tag and label, the drop mark, values before any header,
// comments, rejected lines and DOS line ends.
std::string random_list(std::mt19937& random) {
  static const char* const keys[] = {"K1", "K2", "AB", "Z", "ABCDEFGHIJKLM"};
  static const char* const tags[] = {"T1", "T2", "9999", "TTTTT"};
  static const char* const labels[] = {"", " one", " two (note)", " a label longer than twenty-five"};
  static const char* const values[] = {"1", "2", "3.5", "1000", "2.5", "999.99", "0.5", "1e39", "x"};
  auto pick = [&](const auto& pool) { return pool[random() % std::size(pool)]; };
  std::string list;
  const int lines = static_cast<int>(random() % 12);
  for (int line = 0; line < lines; ++line) {
    switch (random() % 8) {
      case 0:
      case 1:
        list += pick(keys);
        if (random() % 4 != 0) list += " "s + pick(tags) + pick(labels);
        break;
      case 7:
        list += "* a comment";
        break;
      default:
        for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
          list += (n % 2 ? " " : (random() % 2 ? " " : "'"));
          list += pick(values);
        }
        break;
    }
    list += random() % 3 == 0 ? "\r\n" : "\n";
  }
  return list;
}

std::string random_old_file(std::mt19937& random) {
  static const char* const keys[] = {"K1", "K2", "AB", "K3"};
  static const char* const tags[] = {"T1", "T0", "9999"};
  static const char* const values[] = {"1000.00", "2000.00", "3500.00", "2500.00", " 500.00",
                                       "999990.00"};
  auto pick = [&](const auto& pool) { return pool[random() % std::size(pool)]; };
  std::string file;
  for (int n = static_cast<int>(random() % 9); n > 0; --n) {
    file += rec(pick(keys), pick(tags), pick(values), "old");
  }
  if (random() % 4 == 0) file += "xy";
  return file;
}

TEST(CommandLine, RandomListsAndOldFilesAsOneRunPerList) {
  std::mt19937 random(12);
  for (int round = 0; round < 40; ++round) {
    const bool has_old_file = random() % 4 != 0;
    const std::string old_file = has_old_file ? random_old_file(random) : "";
    std::vector<List> lists;
    for (int n = 1 + static_cast<int>(random() % 5); n > 0; --n) {
      lists.push_back({'L' + std::to_string(lists.size()) + ".TXT", random_list(random)});
    }
    const char* mode = random() % 2 ? "a" : "n";
    SCOPED_TRACE("round " + std::to_string(round));
    expect_one_run_as_one_per_list(old_file, has_old_file, mode, lists);
  }
}

// ------------------------------------------------------- naming the lists

TEST(CommandLine, StandardInputIsTheListNamedDash) {
  Scratch dir;
  dir.write("DROMEL.DAT", kMeetingOld);
  dir.write("A.TXT", kMeetingLists[0].text);
  dir.write("C.TXT", kMeetingLists[2].text);
  const RunResult run = run_args(dir, {"-a", "A.TXT", "-", "C.TXT"}, kMeetingLists[1].text);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err,
            "(standard input):4: key \"ABCDEFGHIJKLM\" longer than 12 characters\n"
            "(standard input):5: value \"9\" follows a rejected header line\n");
  EXPECT_TRUE(run.out.find("records 3 -\nrejected 2 -\n") != std::string::npos) << run.out;
  std::string from_files;
  one_run(kMeetingOld, true, "a", kMeetingLists, from_files);
  EXPECT_EQ(dir.read("DROMEL.DAT"), from_files);
}

TEST(CommandLine, StandardInputThatIsTheDataFileIsRefused) {
  Scratch dir;
  dir.write("DROMEL.DAT", kMeetingOld);
  const std::string command = "cd " + dir.path().string() + " && " + kDromel +
                              " -a - < DROMEL.DAT > out 2> err";
  const int status = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(dir.read("out"), "");
  EXPECT_EQ(dir.read("err"), "dromel: (standard input): is the data file itself\n");
  EXPECT_EQ(dir.read("DROMEL.DAT"), kMeetingOld);
}

// Standard input when there is none to read: closed, or open for writing
// only. Read as empty it would make a new DROMEL.DAT of nothing; so would a
// name of standard input itself, which opened anew opens the null device a
// closed one is held on, or the file it was opened on for writing.
TEST(CommandLine, StandardInputThatCannotBeReadIsRefused) {
  const struct {
    const char* list;
    std::string shown;
  } names[] = {
      {"-", "(standard input)"},
      {"/dev/stdin", "/dev/stdin"},
      {"/dev/fd/0", "/dev/fd/0"},
      {"/proc/self/fd/0", "/proc/self/fd/0"},
      {"IN.TXT", "IN.TXT"},  // a symbolic link to /dev/stdin
  };
  for (const auto& name : names) {
    for (const char* redirection : {"<&-", "0>INPUT", "0>>INPUT", "0>/dev/null"}) {
      for (const char* mode : {"-a", "-n"}) {
        SCOPED_TRACE(std::string(mode) + " " + name.list + " " + redirection);
        Scratch dir;
        dir.write("DROMEL.DAT", kMeetingOld);
        dir.write("A.TXT", kMeetingLists[0].text);
        dir.write("INPUT", kMeetingLists[1].text);
        std::filesystem::create_symlink("/dev/stdin", dir / "IN.TXT");
        const std::vector<std::string> before = dir.names();
        const RunResult run = run_dromel(
            dir.path(), "",
            {.binary = "/bin/sh",
             .args = {"-c", "exec \"$0\" \"$1\" A.TXT \"$2\" " + std::string(redirection), kDromel,
                      mode, name.list}});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "dromel: " + name.shown + ": Bad file descriptor\n");
        EXPECT_EQ(dir.names(), before);
        EXPECT_EQ(dir.read("DROMEL.DAT"), kMeetingOld);
      }
    }
  }
}

// A list named by its path is read whole, from its start, even when it is
// the file standard input was opened on; only "-" and the names of standard
// input itself read on from where standard input stands. The list's Ctrl-Z
// comes early, and text after it reaches beyond what a reader takes in at
// once, so that a list read to its Ctrl-Z in turn leaves standard input in
// the middle of that text.
TEST(CommandLine, AListNamedByItsPathIsReadWholeThoughItIsStandardInput) {
  std::string list = "K1 T1 first\n 1\n\x1a";
  while (list.size() < (3 << 20) / 2) list += std::string(99, '*') + "\n";
  list += "K9 T9 after Ctrl-Z\n 9\n";
  const std::string whole = rec("K1", "T1", "1000.00", "first");
  // From the second line on, the value has no header.
  const std::string after_first_line = rec("", "", "1000.00", "");
  const struct {
    const char* what;
    std::string command;  // run by sh in the folder, $0 the tool
    std::string out, data_file;
  } cases[] = {
      {"named, and then standard input", "exec \"$0\" -n C.TXT - < C.TXT",
       "records 1 C.TXT\nrejected 0 C.TXT\nrecords 1 -\nrejected 0 -\nduplicates 1\ndropped 0\nwritten 1\n",
       whole},
      {"named, after the shell read its first line", "{ read line; exec \"$0\" -n C.TXT; } < C.TXT",
       "records 1 C.TXT\nrejected 0 C.TXT\nduplicates 0\ndropped 0\nwritten 1\n", whole},
      {"named twice, with standard input between", "exec \"$0\" -n C.TXT - C.TXT < C.TXT",
       "records 1 C.TXT\nrejected 0 C.TXT\nrecords 1 -\nrejected 0 -\nrecords 1 C.TXT\nrejected 0 C.TXT\n"
       "duplicates 2\ndropped 0\nwritten 1\n",
       whole},
      {"-, after the shell read the first line", "{ read line; exec \"$0\" -n -; } < C.TXT",
       "records 1 -\nrejected 0 -\nduplicates 0\ndropped 0\nwritten 1\n", after_first_line},
      {"/dev/stdin, after the shell read the first line",
       "{ read line; exec \"$0\" -n /dev/stdin; } < C.TXT",
       "records 1 /dev/stdin\nrejected 0 /dev/stdin\nduplicates 0\ndropped 0\nwritten 1\n",
       after_first_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    dir.write("C.TXT", list);
    const RunResult run =
        run_dromel(dir.path(), "", {.binary = "/bin/sh", .args = {"-c", c.command, kDromel}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(dir.read("DROMEL.DAT"), c.data_file);
  }
}

// Standard output or standard error that is the data file, by any name
// (`dromel >> DROMEL.DAT`): the title and prompts, the summary or the
// messages would be written into it before it is read, and read back as
// records. Refused before anything is written; the message goes to the
// other one where that is not the data file too.
TEST(CommandLine, AConsoleThatIsTheDataFileIsRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* what;
    std::string command;  // run by sh in the folder, $0 the tool
    std::string out, err;
  } cases[] = {
      {"the dialogue's output appended", "exec \"$0\" >> DROMEL.DAT", "",
       "dromel: standard output: is the data file itself\n"},
      {"the summary appended", "exec \"$0\" -a A.TXT >> DROMEL.DAT", "",
       "dromel: standard output: is the data file itself\n"},
      {"quiet, messages appended", "exec \"$0\" -aq B.TXT 2>> DROMEL.DAT",
       "dromel: standard error: is the data file itself\n", ""},
      {"both appended", "exec \"$0\" -a A.TXT >> DROMEL.DAT 2>&1", "", ""},
      {"through a symbolic link", "exec \"$0\" -n A.TXT >> LINK", "",
       "dromel: standard output: is the data file itself\n"},
      {"through a hard link", "exec \"$0\" >> HARD", "",
       "dromel: standard output: is the data file itself\n"},
      {"open for reading and writing", "exec \"$0\" -a A.TXT 2<> DROMEL.DAT",
       "dromel: standard error: is the data file itself\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    dir.write("DROMEL.DAT", kMeetingOld);
    dir.write("A.TXT", kMeetingLists[0].text);
    dir.write("B.TXT", kMeetingLists[1].text);
    std::filesystem::create_symlink("DROMEL.DAT", dir / "LINK");
    std::filesystem::create_hard_link(dir / "DROMEL.DAT", dir / "HARD");
    const std::vector<std::string> before = dir.names();
    const RunResult run = run_dromel(dir.path(), "A.TXT\na\n",
                                     {.binary = "/bin/sh", .args = {"-c", c.command, kDromel}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(dir.read("DROMEL.DAT"), kMeetingOld);
  }
  // With -f, the file it names is the data file, and DROMEL.DAT is not.
  {
    Scratch dir;
    dir.write("D.DAT", kMeetingOld);
    dir.write("DROMEL.DAT", kMeetingOld);
    dir.write("A.TXT", kMeetingLists[0].text);
    RunResult run = run_dromel(
        dir.path(), "", {.binary = "/bin/sh", .args = {"-c", "exec \"$0\" -f D.DAT -a A.TXT >> D.DAT", kDromel}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "dromel: standard output: is the data file itself\n");
    EXPECT_EQ(dir.read("D.DAT"), kMeetingOld);
    run = run_dromel(dir.path(), "",
                     {.binary = "/bin/sh", .args = {"-c", "exec \"$0\" -f D.DAT -a A.TXT >> DROMEL.DAT", kDromel}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(dir.read("DROMEL.DAT").starts_with(kMeetingOld + "records "));
  }
  // Where DROMEL.DAT is a link, the file it names is the data file.
  Scratch dir;
  std::filesystem::create_directory(dir / "real");
  dir.write("real/D.DAT", kMeetingOld);
  dir.write("A.TXT", kMeetingLists[0].text);
  std::filesystem::create_symlink("real/D.DAT", dir / "DROMEL.DAT");
  const RunResult run = run_dromel(
      dir.path(), "", {.binary = "/bin/sh", .args = {"-c", "exec \"$0\" -a A.TXT >> real/D.DAT", kDromel}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dromel: standard output: is the data file itself\n");
  EXPECT_EQ(dir.read("real/D.DAT"), kMeetingOld);
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  Scratch dir;
  dir.write("-q", "K1 T1 dash q\n 1\n");
  dir.write("--new", "K2 T2 dash dash new\n 2\n");
  // "-" after "--" is still standard input.
  const RunResult run = run_args(dir, {"-n", "--", "-q", "--new", "-"}, "K3 T3 stdin\n 3\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "records 1 -q\nrejected 0 -q\nrecords 1 --new\nrejected 0 --new\n"
            "records 1 -\nrejected 0 -\nduplicates 0\ndropped 0\nwritten 3\n");
  EXPECT_EQ(dir.read("DROMEL.DAT"), rec("K1", "T1", "1000.00", "dash q") +
                                        rec("K2", "T2", "2000.00", "dash dash new") +
                                        rec("K3", "T3", "3000.00", "stdin"));
}

TEST(CommandLine, OptionsInAnyOrderAndRunTogether) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"-n", "L.TXT"}, {"--new", "L.TXT"}, {"L.TXT", "-n"},     {"-n", "-n", "L.TXT"},
      {"-qn", "L.TXT"}, {"-n", "--quiet", "L.TXT"}, {"L.TXT", "-q", "-n"},
  };
  for (const auto& args : command_lines) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Scratch dir;
    dir.write("DROMEL.DAT", rec("K0", "T0", "1000.00", "old"));
    dir.write("L.TXT", "K1 T1 L\n 1\n");
    const RunResult run = run_args(dir, args);
    EXPECT_EQ(run.status, 0);
    const bool quiet = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                         return a.find('q') != std::string::npos;
                       }) != args.end();
    EXPECT_EQ(run.out, quiet ? "" : "records 1 L.TXT\nrejected 0 L.TXT\nduplicates 0\ndropped 0\nwritten 1\n");
    EXPECT_EQ(dir.read("DROMEL.DAT"), rec("K1", "T1", "1000.00", "L"));
  }
}

// More lists than the run may hold open: a plain file is closed once
// checked and opened again at its turn, and so is standard input, named as
// often as a script likes; after the first, "-" finds its end.
TEST(CommandLine, MoreListsThanFilesTheRunMayHoldOpen) {
  Scratch limited, unlimited;
  std::vector<std::string> args = {"-n"};
  for (int i = 0; i < 200; ++i) {
    const std::string name = 'L' + std::to_string(i) + ".TXT";
    // Every tenth list repeats the one before, so that records meet.
    const int key = i % 10 == 9 ? i - 1 : i;
    const std::string list = 'K' + std::to_string(key) + " T1 L\n 1 2\n";
    limited.write(name, list);
    unlimited.write(name, list);
    args.push_back(name);
    if (i % 5 == 0) args.push_back("-");
  }
  const RunResult reference = run_args(unlimited, args, "KIN T1 stdin\n 3\n");
  ASSERT_EQ(reference.status, 0) << reference.err;
  ASSERT_TRUE(reference.out.ends_with("duplicates 40\ndropped 0\nwritten 361\n")) << reference.out;
  std::vector<std::string> sh_args = {"-c", "ulimit -n 24 && exec \"$0\" \"$@\"", kDromel};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  const RunResult run = run_dromel(limited.path(), "KIN T1 stdin\n 3\n",
                                   {.binary = "/bin/sh", .args = sh_args});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, reference.out);
  EXPECT_EQ(limited.read("DROMEL.DAT"), unlimited.read("DROMEL.DAT"));
}

// ------------------------------------------------------- what a run shows

TEST(CommandLine, TheSummaryOneFactALine) {
  Scratch dir;
  dir.write("DROMEL.DAT", kMeetingOld);
  std::vector<std::string> args = {"--append"};
  for (const List& list : kMeetingLists) {
    dir.write(list.name, list.text);
    args.push_back(list.name);
  }
  const RunResult run = run_args(dir, args);
  EXPECT_EQ(run.status, 3);
  // 2 old records and 7 converted: 4 are older copies of a record, 1 is the
  // newest of its group but carries the drop mark, and 4 are written.
  EXPECT_EQ(run.out,
            "records 3 A.TXT\nrejected 0 A.TXT\n"
            "records 3 B.TXT\nrejected 2 B.TXT\n"
            "records 1 C.TXT\nrejected 0 C.TXT\n"
            "duplicates 4\ndropped 1\nwritten 4\n");
  EXPECT_EQ(run.err, kMeetingErr);
}

// A summary that cannot be written: the rewrite is done, so the status must
// not say DROMEL.DAT is as it was (1), nor that the script has its summary
// (0 or 3). With --quiet there is nothing to lose.
TEST(CommandLine, ASummaryThatCannotBeWrittenHasAStatusOfItsOwn) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"a summary", {"-a", "A.TXT"}, 4, "dromel: standard output: No space left on device\n"},
      {"a summary, and rejected lines", {"-a", "A.TXT", "B.TXT"}, 4,
       kMeetingErr + "dromel: standard output: No space left on device\n"},
      {"nothing to write", {"-aq", "A.TXT", "B.TXT"}, 3, kMeetingErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir, expected;
    for (const Scratch* folder : {&dir, &expected}) {
      folder->write("DROMEL.DAT", kMeetingOld);
      folder->write("A.TXT", kMeetingLists[0].text);
      folder->write("B.TXT", kMeetingLists[1].text);
    }
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" > /dev/full", kDromel};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = run_dromel(dir.path(), "", {.binary = "/bin/sh", .args = args});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // The rewrite is the one a run with its summary read makes.
    run_args(expected, c.args);
    EXPECT_EQ(dir.read("DROMEL.DAT"), expected.read("DROMEL.DAT"));
    EXPECT_EQ(dir.names(), expected.names());
  }
}

TEST(CommandLine, QuietShowsNothingButTheDiagnostics) {
  for (const char* mode : {"-a", "-n"}) {
    SCOPED_TRACE(mode);
    Scratch dir;
    dir.write("DROMEL.DAT", kMeetingOld);
    std::vector<std::string> args = {mode, "-q"};
    for (const List& list : kMeetingLists) {
      dir.write(list.name, list.text);
      args.push_back(list.name);
    }
    const RunResult run = run_args(dir, args);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kMeetingErr);
    std::string loud;
    one_run(kMeetingOld, true, mode + 1, kMeetingLists, loud);
    EXPECT_EQ(dir.read("DROMEL.DAT"), loud);
  }
}

// Names a list's maker chose, shown so that each summary line and each
// diagnostic stays one line and no byte of a name reaches a terminal as a
// control code: bytes outside printable ASCII as \xNN, the backslash as \\.
TEST(CommandLine, NamesAreShownOneLineWithoutControlBytes) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"with spaces.TXT", "with spaces.TXT"},
      {"line\nfeed.TXT", "line\\x0Afeed.TXT"},
      {"\x1b]0;title\x07\x1b[2J.TXT", "\\x1B]0;title\\x07\\x1B[2J.TXT"},
      {"back\\slash.TXT", "back\\slash.TXT"},
      {"carriage\rreturn.TXT", "carriage\\x0Dreturn.TXT"},
      // As typed where that is sound, and never like an escape.
      {"M\xc3\xbcller.TXT", "M\xc3\xbcller.TXT"},
      {"C:\\Users\\M\xc3\xbcller\\fehlt.txt", "C:\\Users\\M\xc3\xbcller\\fehlt.txt"},
      {"not\\x41.TXT", "not\\x5Cx41.TXT"},
      {"M\xfcller.TXT", "M\\xFCller.TXT"},
      {"\xe6\x97\xa5\xe6\x9c\xac.TXT", "\xe6\x97\xa5\xe6\x9c\xac.TXT"},
      {"csi\xc2\x9b" "2J.TXT", "csi\\xC2\\x9B2J.TXT"},
      {"exe\xe2\x80\xaetxt.TXT", "exe\\xE2\\x80\\xAEtxt.TXT"},
      {"line\xe2\x80\xa8separator.TXT", "line\\xE2\\x80\\xA8separator.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Scratch dir;
    dir.write(c.name, "K1 T1 L\n 1\nKEY_FAR_TOO_LONG T1\n");
    const RunResult run = run_args(dir, {"-a", c.name});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "records 1 " + c.shown + "\nrejected 1 " + c.shown +
                           "\nduplicates 0\ndropped 0\nwritten 1\n");
    EXPECT_EQ(run.err, c.shown + ":3: key \"KEY_FAR_TOO_LONG\" longer than 12 characters\n");
    // A list that cannot be opened, after one that can, and an option.
    const RunResult missing = run_args(dir, {"-a", c.name, "MISSING " + c.name});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "dromel: MISSING " + c.shown + ": No such file or directory\n");
    const RunResult option = run_args(dir, {"-a", "--" + c.name});
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.err, "dromel: unknown option '--" + c.shown + "'\n" + kUsage);
  }
  // And one that is no name at all.
  Scratch dir;
  const RunResult empty = run_args(dir, {"-a", ""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "dromel: \"\": No such file or directory\n");
}

// ------------------------------------------------------ failing to start

TEST(CommandLine, AListThatCannotBeOpenedStopsTheRunBeforeTheDataFile) {
  const struct {
    std::vector<std::string> lists;
    std::string err;
  } cases[] = {
      {{"A.TXT", "MISSING.TXT", "C.TXT"}, "dromel: MISSING.TXT: No such file or directory\n"},
      {{"A.TXT", "C.TXT", "NOWHERE/L.TXT"}, "dromel: NOWHERE/L.TXT: No such file or directory\n"},
      {{"SUB", "A.TXT"}, "dromel: SUB: Is a directory\n"},
      {{"A.TXT", "DROMEL.DAT"}, "dromel: DROMEL.DAT: is the data file itself\n"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"-a", "-n"}) {
      for (const bool has_data_file : {true, false}) {
        SCOPED_TRACE(c.err + mode + (has_data_file ? " with" : " without") + " a data file");
        if (!has_data_file && c.lists.back() == "DROMEL.DAT") continue;
        Scratch dir;
        if (has_data_file) dir.write("DROMEL.DAT", kMeetingOld);
        dir.write("A.TXT", kMeetingLists[0].text);
        dir.write("C.TXT", kMeetingLists[2].text);
        std::filesystem::create_directory(dir / "SUB");
        const std::vector<std::string> before = dir.names();
        std::vector<std::string> args = {mode};
        args.insert(args.end(), c.lists.begin(), c.lists.end());
        const RunResult run = run_args(dir, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(dir.names(), before);
        if (has_data_file) {
          EXPECT_EQ(dir.read("DROMEL.DAT"), kMeetingOld);
        }
      }
    }
  }
}

// ------------------------------------------- a new file from empty lists

// A new-mode run whose lists hold nothing, most often because the program
// that was to write the list failed, leaves a data file of records as it
// was, unless the empty file is asked for.
TEST(CommandLine, EmptyListsDoNotEmptyADataFileOfRecords) {
  const std::string kept_err =
      "dromel: the list holds no records; DROMEL.DAT left as it was, with its 2 records "
      "(--allow-empty makes it empty)\n";
  const struct Case {
    const char* what;
    std::string command;  // run by /bin/sh in the scratch folder; $0 is dromel
    std::string old_file;
    int status;
    std::string out, err, data_file;
  } cases[] = {
      {"empty standard input", "\"$0\" -n - < /dev/null", kMeetingOld, 1, "", kept_err,
       kMeetingOld},
      {"a producer that failed", "false | \"$0\" -nq -", kMeetingOld, 1, "", kept_err,
       kMeetingOld},
      {"a producer that does not exist", "no-such-command-here 2>/dev/null | \"$0\" -nq -",
       kMeetingOld, 1, "", kept_err, kMeetingOld},
      {"lists of comments and nothing", "\"$0\" -n E.TXT C.TXT - < /dev/null", kMeetingOld, 1,
       "",
       "dromel: the lists hold no records; DROMEL.DAT left as it was, with its 2 records "
       "(--allow-empty makes it empty)\n",
       kMeetingOld},
      {"a data file of one record", "\"$0\" -n E.TXT", rec("K1", "T1", "1000.00", "x"), 1, "",
       "dromel: the list holds no records; DROMEL.DAT left as it was, with its 1 record "
       "(--allow-empty makes it empty)\n",
       rec("K1", "T1", "1000.00", "x")},
      {"asked for", "false | \"$0\" -n --allow-empty -", kMeetingOld, 0,
       "records 0 -\nrejected 0 -\nduplicates 0\ndropped 0\nwritten 0\n", "", ""},
      {"asked for, after the lists", "\"$0\" -nq E.TXT --allow-empty", kMeetingOld, 0, "", "",
       ""},
      // Rejected lines alone are as likely the wrong file (a CSV file, an
      // error message): named, and then refused as any list of no records.
      {"only rejected lines", "\"$0\" -nq R.TXT", kMeetingOld, 1, "",
       "R.TXT:1: key \"ABCDEFGHIJKLM\" longer than 12 characters\n"
       "R.TXT:2: value \"9\" follows a rejected header line\n" + kept_err,
       kMeetingOld},
      {"only rejected lines, asked for", "\"$0\" -nq --allow-empty R.TXT", kMeetingOld, 3, "",
       "R.TXT:1: key \"ABCDEFGHIJKLM\" longer than 12 characters\n"
       "R.TXT:2: value \"9\" follows a rejected header line\n",
       ""},
      {"a data file of no records", "\"$0\" -nq E.TXT", "", 0, "", "", ""},
      {"a data file of stray bytes alone", "\"$0\" -nq E.TXT", "xy", 0, "", "", ""},
      {"append mode", "\"$0\" -aq - < /dev/null", kMeetingOld, 0, "", "", kMeetingOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    dir.write("DROMEL.DAT", c.old_file);
    dir.write("E.TXT", "");
    dir.write("C.TXT", "* only a comment\r\n\x1a K1 T1 after the end\n 1\n");
    dir.write("R.TXT", "ABCDEFGHIJKLM T x\n 9\n");
    const RunResult run =
        run_dromel(dir.path(), "", {.binary = "/bin/sh", .args = {"-c", c.command, kDromel}});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"C.TXT", "DROMEL.DAT", "E.TXT", "R.TXT"}));
    EXPECT_EQ(dir.read("DROMEL.DAT"), c.data_file);
  }
}

// Every name in a folder, with the size and bytes of each file.
std::string folder_as_it_stands(const Scratch& dir) {
  std::string listing;
  for (const std::string& name : dir.names()) {
    const std::string bytes = dir.read(name);
    listing += name + " " + std::to_string(bytes.size()) + " " + bytes + "\n";
  }
  return listing;
}

// A dry run does all a run does up to the new file, shows what it would and
// ends as it would, and leaves the folder as it was: no DROMEL.DAT made or
// changed, no file of a run's own, not even what a killed run left beside
// DROMEL.DAT, which a run clears away.
TEST(CommandLine, ADryRunShowsAndEndsAsTheRunAndWritesNothing) {
  const std::string examples = std::string(kExamplesDir) + "/";
  std::string list;
  {
    Scratch read;
    std::filesystem::copy_file(examples + "LIST.TXT", read / "LIST.TXT");
    list = read.read("LIST.TXT");
  }
  const std::string old_file = rec("BRG-6204", "STK1", " 500.00", "old") + rec("ZZ", "T1", "1000.00", "z");
  const std::string leftover = "DROMEL.DAT.dromel~new~4242~fedcba9876543210";
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string old_file;  // "" for none
    bool leftover;
    int status;
  } cases[] = {
      {"append", {"-a", "LIST.TXT"}, old_file, false, 0},
      {"new", {"-n", "LIST.TXT"}, old_file, false, 0},
      {"new, no DROMEL.DAT yet", {"-n", "LIST.TXT"}, "", false, 0},
      {"append, quiet", {"-aq", "LIST.TXT", "R.TXT"}, old_file, false, 3},
      {"rejected lines and numbers left out", {"-a", "R.TXT", "LIST.TXT"}, old_file, false, 3},
      {"bytes that fill no record", {"-a", "LIST.TXT"}, old_file + "xy", false, 3},
      {"a list of no records under -n", {"-n", "R.TXT"}, old_file, false, 1},
      {"a list that is missing", {"-a", "LIST.TXT", "MISSING.TXT"}, old_file, false, 1},
      {"a list of no text", {"-a", "OLD.DAT"}, old_file, false, 1},
      {"what a killed run left", {"-a", "LIST.TXT"}, old_file, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dry, real;
    for (const Scratch* dir : {&dry, &real}) {
      dir->write("LIST.TXT", list);
      dir->write("R.TXT", "ABCDEFGHIJKLM T x\n 9\n 1  2\n");
      dir->write("OLD.DAT", old_file);
      if (!c.old_file.empty()) dir->write("DROMEL.DAT", c.old_file);
      if (c.leftover) dir->write(leftover, "half a new file");
    }
    const std::string before = folder_as_it_stands(dry);
    std::vector<std::string> dry_args = c.args;
    dry_args.insert(dry_args.begin() + 1, "--dry-run");
    const RunResult dry_run = run_args(dry, dry_args);
    EXPECT_TRUE(folder_as_it_stands(dry) == before) << "the dry run changed the folder";
    const RunResult run = run_args(real, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(dry_run.status, run.status);
    EXPECT_EQ(dry_run.err, run.err);
    const bool shown = run.status != 1 && c.args[0] != "-aq";
    EXPECT_EQ(dry_run.out, (shown ? "dry run: nothing written\n" : "") + run.out);
    if (c.leftover) {
      EXPECT_FALSE(real.exists(leftover));
    }
  }
}

// The dialogue makes the empty file from an empty list, as it always has.
TEST(CommandLine, TheDialogueStillEmptiesTheDataFileFromAnEmptyList) {
  for (const char* answers : {"E.TXT\nN\n", "/dev/stdin\nn\n"}) {
    SCOPED_TRACE(answers);
    Scratch dir;
    dir.write("DROMEL.DAT", kMeetingOld);
    dir.write("E.TXT", "");
    const RunResult run = run_dromel(dir.path(), answers);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.read("DROMEL.DAT"), "");
  }
}

// -f names the data file in place of DROMEL.DAT in the current folder, in
// any of the forms of an option with a value: the run works in that file's
// folder (its lock, its new file, the leftovers of killed runs there of its
// name alone) and names it as given.
TEST(CommandLine, TheDataFileNamedByDashF) {
  const std::string leftover = "DATA.DAT.dromel~new~12~0123456789abcdef";
  const std::string others = "DROMEL.DAT.dromel~new~12~0123456789abcdef";
  Scratch reference;
  reference.write("A.TXT", kMeetingLists[0].text);
  reference.write("DROMEL.DAT", kMeetingOld);
  ASSERT_EQ(run_args(reference, {"-aq", "A.TXT"}).status, 0);
  const std::string expected = reference.read("DROMEL.DAT");
  Scratch dir;
  const std::string absolute = (dir / "sub" / "DATA.DAT").string();
  const std::vector<std::vector<std::string>> forms = {
      {"-f", "../sub/DATA.DAT", "-aq", "A.TXT"}, {"-aqf", "../sub/DATA.DAT", "A.TXT"},
      {"-aq", "-f../sub/DATA.DAT", "A.TXT"},     {"--file=../sub/DATA.DAT", "-aq", "A.TXT"},
      {"-aq", "--file", absolute, "A.TXT"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::create_directories(dir / "work");
    dir.write("sub/DATA.DAT", kMeetingOld);
    dir.write("sub/" + leftover, "x");
    dir.write("sub/" + others, "x");
    dir.write("work/" + leftover, "x");
    dir.write("work/A.TXT", kMeetingLists[0].text);
    const RunResult run = run_dromel(dir / "work", "", {.args = args});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.read("sub/DATA.DAT") == expected);
    EXPECT_EQ(names_in(dir / "sub"), (std::vector<std::string>{"DATA.DAT", others}));
    EXPECT_EQ(names_in(dir / "work"), (std::vector<std::string>{"A.TXT", leftover}));
  }

  // A dry run reads it, and it alone.
  dir.write("sub/DATA.DAT", kMeetingOld);
  const RunResult dry = run_dromel(dir / "work", "", {.args = {"--dry-run", "-a", "-f", "../sub/DATA.DAT", "A.TXT"}});
  const RunResult real = run_dromel(dir / "work", "", {.args = {"-a", "-f", "../sub/DATA.DAT", "A.TXT"}});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(dry.out, "dry run: nothing written\n" + real.out);
  EXPECT_FALSE(dir.exists("work/DROMEL.DAT"));

  // The backup is beside it, its name with .BAK.
  dir.write("sub/DATA.DAT", kMeetingOld);
  RunResult backed = run_dromel(dir / "work", "", {.args = {"-aqb", "-f", "../sub/DATA.DAT", "A.TXT"}});
  EXPECT_EQ(backed.status, 0) << backed.err;
  EXPECT_EQ(dir.read("sub/DATA.BAK"), kMeetingOld);
  EXPECT_FALSE(dir.exists("work/DROMEL.BAK"));
  std::filesystem::remove(dir / "sub" / "DATA.BAK");

  // Every message names it as it was given.
  dir.write("sub/DATA.DAT", kMeetingOld + "xyz");
  RunResult run = run_dromel(dir / "work", "", {.args = {"-aq", "-f", "../sub/DATA.DAT", "A.TXT"}});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "dromel: ../sub/DATA.DAT: 3 bytes at the end fill no record; left out\n");
  run = run_dromel(dir / "work", "", {.args = {"-nq", "-f", "../sub/DATA.DAT", "-"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "dromel: the list holds no records; ../sub/DATA.DAT left as it was, with its 2 records "
            "(--allow-empty makes it empty)\n");
  run = run_dromel(dir / "work", "", {.args = {"-aq", "-f", "../sub/DATA.DAT", "../sub/DATA.DAT"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dromel: ../sub/DATA.DAT: is the data file itself\n");

  // A folder, or a file in a folder that is not there, is no data file;
  // nothing is made.
  const struct {
    std::string file, err;
  } refused[] = {
      {"../sub", "dromel: ../sub: is a folder; -f names the data file itself\n"},
      {"../sub/", "dromel: ../sub/: is a folder; -f names the data file itself\n"},
      {"../nowhere/DATA.DAT", "dromel: cannot open the folder of ../nowhere/DATA.DAT: No such file or directory\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    const std::vector<std::string> sub = names_in(dir / "sub"), work = names_in(dir / "work");
    run = run_dromel(dir / "work", "", {.args = {"-aq", "-f", c.file, "A.TXT"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(names_in(dir / "sub"), sub);
    EXPECT_EQ(names_in(dir / "work"), work);
    EXPECT_FALSE(dir.exists("nowhere"));
  }
}

TEST(CommandLine, UsageErrorsTouchNothing) {
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"A.TXT"}, "no mode given: -a to append, -n for a new DROMEL.DAT"},
      {{"--"}, "no mode given: -a to append, -n for a new DROMEL.DAT"},
      {{"-q"}, "no mode given: -a to append, -n for a new DROMEL.DAT"},
      {{"--quiet", "A.TXT"}, "no mode given: -a to append, -n for a new DROMEL.DAT"},
      {{"-a"}, "no list given"},
      {{"-n", "-q"}, "no list given"},
      {{"--append", "--"}, "no list given"},
      {{"-a", "-n", "A.TXT"}, "-a and -n exclude each other"},
      {{"-an", "A.TXT"}, "-a and -n exclude each other"},
      {{"--new", "A.TXT", "--append"}, "-a and -n exclude each other"},
      // An append never empties the file, so the option would do nothing.
      {{"-a", "--allow-empty", "A.TXT"}, "-a and --allow-empty exclude each other"},
      {{"--allow-empty", "-aq", "A.TXT"}, "-a and --allow-empty exclude each other"},
      {{"-x"}, "unknown option '-x'"},
      {{"-a", "-x", "A.TXT"}, "unknown option '-x'"},
      {{"-aqz", "A.TXT"}, "unknown option 'z' in '-aqz'"},
      {{"-a-", "A.TXT"}, "unknown option '-' in '-a-'"},
      {{"-a", "-q-", "A.TXT"}, "unknown option '-' in '-q-'"},
      // A long option mistyped by a character or two, or the beginning of
      // one alone, is suggested; one as close to two, or none, is not.
      {{"--apend", "A.TXT"}, "unknown option '--apend' (did you mean '--append'?)"},
      {{"-a", "--qiuet", "A.TXT"}, "unknown option '--qiuet' (did you mean '--quiet'?)"},
      {{"--allow", "-n", "A.TXT"}, "unknown option '--allow' (did you mean '--allow-empty'?)"},
      {{"--vresion"}, "unknown option '--vresion' (did you mean '--version'?)"},
      {{"--append=A.TXT"}, "unknown option '--append=A.TXT' (did you mean '--append'?)"},
      {{"--now", "A.TXT"}, "unknown option '--now' (did you mean '--new'?)"},
      {{"--sort", "A.TXT"}, "unknown option '--sort'"},
      {{"--fiel", "D.DAT", "-a", "A.TXT"}, "unknown option '--fiel' (did you mean '--file'?)"},
      {{"-a", "A.TXT", "-f"}, "-f needs the data file's name after it"},
      {{"-a", "A.TXT", "--file"}, "--file needs the data file's name after it"},
      {{"-a", "-f", "", "A.TXT"}, "-f needs the data file's name after it, not an empty one"},
      {{"-a", "--file=", "A.TXT"}, "--file needs the data file's name after it, not an empty one"},
      {{"-af", "D.DAT", "-f", "E.DAT", "A.TXT"}, "-f (--file) given twice"},
      {{"-f", "D.DAT", "A.TXT"}, "no mode given: -a to append, -n for a new DROMEL.DAT"},
      {{"---", "A.TXT"}, "unknown option '---'"},
      {{"--help", "A.TXT"}, "--help (-h) takes no other arguments"},
      {{"-h", "-a", "A.TXT"}, "--help (-h) takes no other arguments"},
      {{"-ah", "A.TXT"}, "--help (-h) takes no other arguments"},
      {{"-a", "A.TXT", "--version"}, "--version takes no other arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Scratch dir;
    dir.write("DROMEL.DAT", kMeetingOld);
    dir.write("A.TXT", kMeetingLists[0].text);
    const RunResult run = run_args(dir, c.args, "A.TXT\na\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "dromel: " + c.reason + "\n" + kUsage);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A.TXT", "DROMEL.DAT"}));
    EXPECT_EQ(dir.read("DROMEL.DAT"), kMeetingOld);
  }
}

}  // namespace
}  // namespace dromel_test

namespace dromel_test {
namespace {

std::uint64_t inode_of(const std::filesystem::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

// --backup keeps the file a run replaces as DROMEL.BAK, as a second name of
// that file and not a copy; a first run keeps none, and a run that fails
// leaves both files as they were.
TEST(CommandLine, BackupKeepsTheReplacedFile) {
  Scratch dir;
  dir.write("A.TXT", "K1 T1 a\n 1 2\n");
  dir.write("B.TXT", "K2 T2 b\n 3\n");
  const RunResult first = run_args(dir, {"-nqb", "A.TXT"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"A.TXT", "B.TXT", "DROMEL.DAT"}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-aqb", "B.TXT"}, {"--append", "--backup", "-q", "A.TXT"}, {"-nqb", "B.TXT"}}) {
    SCOPED_TRACE(args.front());
    const std::string replaced = dir.read("DROMEL.DAT");
    const std::uint64_t replaced_inode = inode_of(dir / "DROMEL.DAT");
    const RunResult run = run_args(dir, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dir.read("DROMEL.BAK"), replaced);
    EXPECT_EQ(inode_of(dir / "DROMEL.BAK"), replaced_inode);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"A.TXT", "B.TXT", "DROMEL.BAK", "DROMEL.DAT"}));
  }
  const std::string data = dir.read("DROMEL.DAT"), backup = dir.read("DROMEL.BAK");
  const RunResult failed = run_args(dir, {"-aqb", "A.TXT", "MISSING.TXT"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(dir.read("DROMEL.DAT"), data);
  EXPECT_EQ(dir.read("DROMEL.BAK"), backup);
  // Without it, DROMEL.BAK is left alone.
  EXPECT_EQ(run_args(dir, {"-aq", "A.TXT"}).status, 0);
  EXPECT_EQ(dir.read("DROMEL.BAK"), backup);
}

}  // namespace
}  // namespace dromel_test
