// What another program does beside a run, while the run converts: it moves
// the data file's folder away, puts another DROMEL.DAT in its place, writes
// to it. Each run is held at its conversion by a list on a pipe that the
// test holds open: DROMEL.DAT locked and read, the new file not yet made.
// No run that ends with status 0 loses records, another's or its own, and
// no file put in place by another program is replaced unseen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

namespace fs = std::filesystem;

// The data file that `lists`, converted in turn by one run each in a folder
// of its own, make: the first `-n`, the others `-a`.
std::string made_of(const std::vector<std::string>& lists) {
  Scratch dir;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    dir.write("LIST.TXT", lists[i]);
    const RunResult made = run_dromel(dir.path(), "", {.args = {i == 0 ? "-nq" : "-aq", "LIST.TXT"}});
    if (made.status != 0) throw std::runtime_error("cannot make the reference: " + made.err);
  }
  return dir.read("DROMEL.DAT");
}

// The data file that `old_file` becomes when `list` is appended to it.
std::string appended_to(const std::string& old_file, const std::string& list) {
  Scratch dir;
  dir.write("DROMEL.DAT", old_file);
  dir.write("LIST.TXT", list);
  const RunResult made = run_dromel(dir.path(), "", {.args = {"-aq", "LIST.TXT"}});
  if (made.status != 0) throw std::runtime_error("cannot make the reference: " + made.err);
  return dir.read("DROMEL.DAT");
}

void append_to(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A symbolic link W/DROMEL.DAT to X/DROMEL.DAT; a run through W converts
// while X is renamed to Y and a new X made, where a second run makes a
// DROMEL.DAT of its own. The first run's file goes into the folder it
// locked and read, now Y, and the second run's stays in X.
TEST(BesideARun, TheDataFilesFolderRenamedAndMadeAnew) {
  Scratch dir;
  fs::create_directory(dir / "W");
  fs::create_directory(dir / "X");
  const std::string old_list = make_list("OLD", 20, 3), first = make_list("ONE", 30, 4),
                    second = make_list("TWO", 25, 2);
  const std::string old_file = made_of({old_list});
  dir.write("X/DROMEL.DAT", old_file);
  fs::create_symlink("../X/DROMEL.DAT", dir / "W/DROMEL.DAT");
  HeldList list(dir / "W/LIST.TXT");
  StartedRun run(dir / "W", "", {.run = {.args = {"-aq", "LIST.TXT"}}});
  list.open();
  ASSERT_TRUE(wait_until([&] { return has_read_records_of(run.pid(), dir / "X/DROMEL.DAT"); }));

  fs::rename(dir / "X", dir / "Y");
  fs::create_directory(dir / "X");
  dir.write("X/LIST.TXT", second);
  const RunResult other = run_dromel(dir / "X", "", {.args = {"-nq", "LIST.TXT"}});
  ASSERT_EQ(other.status, 0) << other.err;

  list.finish(first);
  const RunResult result = run.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(same_bytes(dir.read("Y/DROMEL.DAT"), made_of({old_list, first})));
  EXPECT_TRUE(same_bytes(dir.read("X/DROMEL.DAT"), made_of({second})));
  EXPECT_EQ(folder_names(dir / "Y"), std::vector<std::string>{"DROMEL.DAT"});
  EXPECT_EQ(folder_names(dir / "X"), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  EXPECT_TRUE(fs::is_symlink(dir / "W/DROMEL.DAT"));
}

// Another program at DROMEL.DAT while a run converts: the run puts its new
// file in place only if DROMEL.DAT is still the file it read, as it read
// it; otherwise it ends with status 1 and leaves DROMEL.DAT as the other
// program left it.
TEST(BesideARun, ADataFileChangedByAnotherProgram) {
  const std::string old_file = record_image("OLD1", "T1", "1000.00", "old one") +
                               record_image("OLD2", "T2", "2000.00", "old two");
  const std::string restored = record_image("BAK1", "T1", "3000.00", "restored");
  const std::string appended = record_image("ZZZ9", "T9", "9000.00", "appended");
  const std::string list = "K1 T1 mine\n 3.5 4.5\n";
  const std::string replaced = "dromel: DROMEL.DAT: replaced by another program meanwhile\n";
  const std::string changed = "dromel: DROMEL.DAT: changed by another program while the run read it\n";
  const struct {
    const char* what;
    std::function<void(const Scratch&)> change;
    int status;
    std::string err;
    std::function<std::string()> left;  // DROMEL.DAT afterwards, empty for none
  } cases[] = {
      {"nothing", [](const Scratch&) {}, 0, "", [&] { return appended_to(old_file, list); }},
      {"a backup put in its place by mv",
       [&](const Scratch& dir) {
         fs::create_directory(dir / "restore");
         dir.write("restore/DROMEL.DAT", restored);
         fs::rename(dir / "restore/DROMEL.DAT", dir / "DROMEL.DAT");
       },
       1, replaced, [&] { return restored; }},
      {"a symbolic link put in its place",
       [&](const Scratch& dir) {
         fs::create_directory(dir / "restore");
         dir.write("restore/DROMEL.DAT", restored);
         fs::create_symlink("restore/DROMEL.DAT", dir / "NEW.LNK");
         fs::rename(dir / "NEW.LNK", dir / "DROMEL.DAT");
       },
       1, replaced, [&] { return restored; }},
      {"removed", [](const Scratch& dir) { fs::remove(dir / "DROMEL.DAT"); }, 1,
       "dromel: DROMEL.DAT: removed by another program meanwhile\n", [] { return std::string(); }},
      {"appended to (>>)", [&](const Scratch& dir) { append_to(dir / "DROMEL.DAT", appended); }, 1, changed,
       [&] { return old_file + appended; }},
      {"a record written over in place",
       [&](const Scratch& dir) {
         const int fd = ::open((dir / "DROMEL.DAT").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, appended.data(), appended.size(), 54), 54);
         ::close(fd);
       },
       1, changed, [&] { return old_file.substr(0, 54) + appended; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    dir.write("DROMEL.DAT", old_file);
    HeldList held(dir / "LIST.TXT");
    StartedRun run(dir.path(), "", {.run = {.args = {"-aq", "LIST.TXT"}}});
    held.open();
    ASSERT_TRUE(wait_until([&] { return has_read_records_of(run.pid(), dir / "DROMEL.DAT"); }));
    c.change(dir);
    held.finish(list);
    const RunResult result = run.wait();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    const std::string left = c.left();
    if (left.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "DROMEL.DAT")));
    } else {
      EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), left));
    }
    for (const std::string& name : dir.names()) {
      EXPECT_TRUE(name == "DROMEL.DAT" || name == "LIST.TXT" || name == "restore") << "left behind: " << name;
    }
  }
}

}  // namespace
}  // namespace dromel_test
