// Several runs at once appending to one DROMEL.DAT: each waits for the one
// before it, and no run loses the records of another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <iostream>
#include <memory>
#include <vector>

#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

constexpr int kRounds = 12;
constexpr int kRunsAtOnce = 8;
constexpr const char* kWaiting = "dromel: DROMEL.DAT: waiting for another run to finish with it\n";

TEST(ConcurrentRuns, EveryRecordOfEveryRunIsKept) {
  Scratch dir, reference;
  std::string all_lists = make_list("BASE", 100, 10);
  dir.write("BASE.TXT", all_lists);
  ASSERT_EQ(run_dromel(dir.path(), answers("BASE.TXT", 'n')).status, 0);

  int waits = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<StartedRun>> runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      const std::string name = "LIST" + std::to_string(i) + ".TXT";
      const std::string list =
          make_list('R' + std::to_string(round) + "N" + std::to_string(i) + "K", 500, 10);
      dir.write(name, list);
      all_lists += list;
      runs.push_back(std::make_unique<StartedRun>(dir.path(), answers(name, 'a'),
                                                  StartOptions{.out = Output::discard}));
    }
    for (auto& run : runs) {
      const RunResult result = run->wait();
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(result.err.empty() || result.err == kWaiting) << result.err;
      waits += !result.err.empty();
    }

    // The same records converted by one run alone.
    reference.write("ALL.TXT", all_lists);
    ASSERT_EQ(run_dromel(reference.path(), answers("ALL.TXT", 'n')).status, 0);
    ASSERT_TRUE(same_bytes(dir.read("DROMEL.DAT"), reference.read("DROMEL.DAT")));
  }
  for (const std::string& name : dir.names()) {
    EXPECT_TRUE(name == "DROMEL.DAT" || name.ends_with(".TXT")) << "left behind: " << name;
  }
  std::cout << kRounds << " rounds of " << kRunsAtOnce << " runs at once; " << waits
            << " runs waited for another\n";
}

// Runs at once where there is no DROMEL.DAT yet, which none of them makes
// for a lock, and then runs through the folder's own DROMEL.DAT and through
// a symbolic link to it from another folder: they take turns all the same.
TEST(ConcurrentRuns, FirstRunsAndRunsThroughALinkTakeTurns) {
  Scratch dir, reference;
  std::filesystem::create_directory(dir / "shared");
  std::filesystem::create_directory(dir / "work");
  std::string all_lists;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The link to the data file is made once there is one to link to.
    if (round == 1) std::filesystem::create_symlink("../shared/DROMEL.DAT", dir / "work" / "DROMEL.DAT");
    std::vector<std::unique_ptr<StartedRun>> runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      const char* folder = round > 0 && i % 2 == 1 ? "work" : "shared";
      const std::string name = "LIST" + std::to_string(i) + ".TXT";
      const std::string list =
          make_list('F' + std::to_string(round) + "N" + std::to_string(i) + "K", 300, 10);
      dir.write(std::string(folder) + "/" + name, list);
      all_lists += list;
      runs.push_back(std::make_unique<StartedRun>(dir / folder, "", StartOptions{.run = {.args = {"-aq", name}}}));
    }
    for (auto& run : runs) {
      const RunResult result = run->wait();
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(result.err.empty() || result.err == kWaiting) << result.err;
    }
    reference.write("ALL.TXT", all_lists);
    ASSERT_EQ(run_dromel(reference.path(), answers("ALL.TXT", 'n')).status, 0);
    ASSERT_TRUE(same_bytes(dir.read("shared/DROMEL.DAT"), reference.read("DROMEL.DAT")));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "work" / "DROMEL.DAT"));
}

// Runs in the data file's folder and runs from another folder that name it
// with -f, first where there is no data file yet, take turns: each waits
// for the one before it, says so naming the file as it was given, and no
// run loses another's records.
TEST(ConcurrentRuns, RunsThroughDashFAndInTheFolderTakeTurns) {
  Scratch dir, reference;
  std::filesystem::create_directory(dir / "shared");
  std::filesystem::create_directory(dir / "work");
  const std::string named = (dir / "shared" / "DROMEL.DAT").string();
  const std::string waiting_named = "dromel: " + named + ": waiting for another run to finish with it\n";
  const std::string waiting_relative = "dromel: ../shared/DROMEL.DAT: waiting for another run to finish with it\n";
  std::string all_lists;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<StartedRun>> runs;
    std::vector<std::string> waits;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      const std::string name = "LIST" + std::to_string(i) + ".TXT";
      const std::string list = make_list('D' + std::to_string(round) + "N" + std::to_string(i) + "K", 300, 10);
      all_lists += list;
      // In the folder, through -f by a relative path and by the full one.
      std::vector<std::string> args = {"-aq", name};
      const char* folder = "shared";
      std::string waiting = kWaiting;
      if (i % 3 == 1) {
        folder = "work";
        args = {"-aq", "-f", "../shared/DROMEL.DAT", name};
        waiting = waiting_relative;
      } else if (i % 3 == 2) {
        folder = "work";
        args = {"--file=" + named, "-aq", name};
        waiting = waiting_named;
      }
      dir.write(std::string(folder) + "/" + name, list);
      runs.push_back(std::make_unique<StartedRun>(dir / folder, "", StartOptions{.run = {.args = args}}));
      waits.push_back(waiting);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const RunResult result = runs[i]->wait();
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(result.err.empty() || result.err == waits[i]) << result.err;
    }
    reference.write("ALL.TXT", all_lists);
    ASSERT_EQ(run_dromel(reference.path(), answers("ALL.TXT", 'n')).status, 0);
    ASSERT_TRUE(same_bytes(dir.read("shared/DROMEL.DAT"), reference.read("DROMEL.DAT")));
    EXPECT_FALSE(dir.exists("work/DROMEL.DAT"));
  }
}

// A run of an earlier version locks DROMEL.DAT itself, and makes it, empty,
// to lock it where there is none. One that makes it while a run of this
// version, which found none, is at work: the later run fails rather than
// put its file over the other's, and leaves the other's file alone.
TEST(ConcurrentRuns, ADataFileMadeMeanwhileIsNotReplacedUnseen) {
  Scratch dir;
  ASSERT_EQ(::mkfifo((dir / "LIST.TXT").c_str(), 0600), 0);
  StartedRun run(dir.path(), "", {.run = {.args = {"-aq", "LIST.TXT"}}});
  const int list = ::open((dir / "LIST.TXT").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(list, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds_a_lock(run.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(holds_a_lock(run.pid()));
  // What the earlier version does where there is no data file.
  const int made = ::open((dir / "DROMEL.DAT").c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(made, 0) << "the run made DROMEL.DAT";
  ASSERT_EQ(::flock(made, LOCK_EX | LOCK_NB), 0);
  const std::string theirs = record_image("OLD", "T0", "1000.00", "theirs");
  dir.write("DROMEL.DAT", theirs);
  const std::string text = "K1 T1 mine\n 3.5\n";
  ASSERT_EQ(::write(list, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(list);
  const RunResult result = run.wait();
  ::close(made);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "dromel: DROMEL.DAT: cannot put the new file in place: another program made one meanwhile\n");
  EXPECT_EQ(dir.read("DROMEL.DAT"), theirs);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
}

// A list changed while its run waits for another to finish with DROMEL.DAT.
// The lists were checked before the wait, and a plain file is opened again
// at its turn: a list put in another's place, written anew or gone stops the
// run before anything is written. A list removed and written anew often gets
// the number of the file before it, so that the number alone cannot tell;
// a list written anew in place keeps it always, and is a new list all the
// same.
TEST(ConcurrentRuns, AListChangedWhileItsRunWaits) {
  const std::string old_bytes = record_image("OLD", "T0", "1000.00", "old");
  const std::string replaced = "dromel: B.TXT: replaced by another file since the run began\n";
  const struct {
    const char* what;
    void (*change)(const Scratch& dir);
    int status;
    std::string err;  // after the waiting line
  } cases[] = {
      {"another file put in its place",
       [](const Scratch& dir) {
         dir.write("NEW.TXT", "K9 T9 new\n 9\n");
         ASSERT_EQ(std::rename((dir / "NEW.TXT").c_str(), (dir / "B.TXT").c_str()), 0);
       },
       1, replaced},
      {"removed", [](const Scratch& dir) { std::filesystem::remove(dir / "B.TXT"); }, 1,
       "dromel: B.TXT: No such file or directory\n"},
      {"removed and written anew",
       [](const Scratch& dir) {
         std::filesystem::remove(dir / "B.TXT");
         dir.write("B.TXT", "K2 T2 b\n 3 4\n");
       },
       1, replaced},
      {"removed, and a pipe made in its place",
       [](const Scratch& dir) {
         std::filesystem::remove(dir / "B.TXT");
         ASSERT_EQ(::mkfifo((dir / "B.TXT").c_str(), 0644), 0);
       },
       1, replaced},
      {"written anew in place", [](const Scratch& dir) { dir.write("B.TXT", "K2 T2 b\n 3 4\n"); }, 1,
       replaced},
      {"written anew in place to the same size, a second later",
       [](const Scratch& dir) {
         const auto before = std::filesystem::last_write_time(dir / "B.TXT");
         dir.write("B.TXT", "K2 T2 b\n 3\n");
         std::filesystem::last_write_time(dir / "B.TXT", before + std::chrono::seconds(1));
       },
       1, replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    dir.write("DROMEL.DAT", old_bytes);
    dir.write("A.TXT", "K1 T1 a\n 1\n");
    dir.write("B.TXT", "K2 T2 b\n 2\n");
    const int lock = ::open((dir / "DROMEL.DAT").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    StartedRun run(dir.path(), "", {.run = {.args = {"-a", "A.TXT", "B.TXT"}}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!waits_for_a_lock(run.pid()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waits_for_a_lock(run.pid()));
    c.change(dir);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    const RunResult result = run.wait();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, kWaiting + c.err);
    EXPECT_EQ(dir.read("DROMEL.DAT"), old_bytes);
    for (const std::string& name : dir.names()) {
      EXPECT_TRUE(name == "DROMEL.DAT" || name.ends_with(".TXT")) << "left behind: " << name;
    }
  }
}

}  // namespace
}  // namespace dromel_test
