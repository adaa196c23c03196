// Another program that shortens DROMEL.DAT while a run holds it open: the run
// reads the old records in place, so it must notice, say so and stop, with
// nothing written and nothing left behind. The dump reads the file in place
// too, and must stop the same way rather than show what is not there. A list
// that another program changes while the run reads it stops the run too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <string>
#include <thread>

#include "robustness.h"
#include "started_run.h"

namespace dromel_test {
namespace {

// Whether the run has DROMEL.DAT mapped, that is, has read its old records.
bool has_mapped_data_file(pid_t pid) {
  const std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
  return maps.find("/DROMEL.DAT") != std::string::npos;
}

// Runs the tool in `dir` on the list LIST.TXT, a pipe, so that it waits on
// the list with DROMEL.DAT's old records read; then shortens DROMEL.DAT to
// `size` bytes, as another program may, and gives the list.
RunResult shortened_under_a_run(const Scratch& dir, std::string_view input, const StartOptions& options,
                                std::uintmax_t size) {
  EXPECT_EQ(::mkfifo((dir / "LIST.TXT").c_str(), 0600), 0);
  StartedRun run(dir.path(), input, options);
  const int list = ::open((dir / "LIST.TXT").c_str(), O_WRONLY);
  EXPECT_GE(list, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!has_mapped_data_file(run.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(has_mapped_data_file(run.pid()));

  EXPECT_EQ(::truncate((dir / "DROMEL.DAT").c_str(), static_cast<off_t>(size)), 0);
  const std::string text = "K1 T1 L\n 1\n";
  EXPECT_EQ(::write(list, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(list);
  return run.wait();
}

TEST(ShortenedDataFile, TheRunStopsAndSaysSo) {
  Scratch dir;
  dir.write("OLD.TXT", make_list("K", 200, 100));
  ASSERT_EQ(run_dromel(dir.path(), answers("OLD.TXT", 'n')).status, 0);
  std::filesystem::remove(dir / "OLD.TXT");

  const RunResult result = shortened_under_a_run(dir, answers("LIST.TXT", 'a'), {.out = Output::discard}, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "dromel: DROMEL.DAT: shortened by another program while being read\n");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  EXPECT_EQ(std::filesystem::file_size(dir / "DROMEL.DAT"), 0u);
}

// The sort reads the old records on every helper thread, and each that
// meets the shortened file faults: the run says so once all the same.
TEST(ShortenedDataFile, TheRunSaysSoOnceHoweverManyThreadsFindIt) {
  Scratch dir;
  dir.write("OLD.TXT", make_list("K", 20000, 50));
  ASSERT_EQ(run_dromel(dir.path(), "", {.args = {"-nq", "OLD.TXT"}}).status, 0);
  std::filesystem::remove(dir / "OLD.TXT");

  const RunResult result = shortened_under_a_run(dir, "", {.run = {.args = {"-aq", "LIST.TXT"}}}, 54);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "dromel: DROMEL.DAT: shortened by another program while being read\n");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
}

// A list shortened, lengthened or written over while it is converted: what
// the run read of it is part of the text, or pieces from before and after,
// so it stops and says so, with the data file as it was, or none where there
// was none. A standard input that is a plain file is checked as a named list
// is.
TEST(ChangedList, TheRunStopsAndSaysSo) {
  const auto shorten = [](const std::filesystem::path& list) {
    struct stat info;
    ASSERT_EQ(::stat(list.c_str(), &info), 0);
    ASSERT_EQ(::truncate(list.c_str(), info.st_size / 2), 0);
  };
  const auto lengthen = [](const std::filesystem::path& list) {
    const int fd = ::open(list.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "Z1 T1 L\n 1\n", 11), 11);
    ::close(fd);
  };
  // The same size, its first and last lines changed.
  const auto write_over = [](const std::filesystem::path& list) {
    struct stat info;
    ASSERT_EQ(::stat(list.c_str(), &info), 0);
    const int fd = ::open(list.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "Z", 1, 0), 1);
    ASSERT_EQ(::pwrite(fd, " 9\n", 3, info.st_size - 3), 3);
    ::close(fd);
  };
  const struct {
    const char* name;
    bool data_file;     // whether there is a DROMEL.DAT before the run
    const char* typed;  // the list as answered: LIST.TXT, or standard input after the answers
    void (*change)(const std::filesystem::path& list);
  } cases[] = {
      {"shortened", true, "LIST.TXT", shorten},
      {"standard input shortened", true, "/dev/stdin", shorten},
      {"lengthened, on a first run", false, "LIST.TXT", lengthen},
      {"written over in place", true, "LIST.TXT", write_over},
      {"standard input written over in place", true, "/dev/stdin", write_over},
      {"standard input lengthened", true, "/dev/stdin", lengthen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    std::string old_records;
    if (c.data_file) {
      dir.write("OLD.TXT", make_list("OLD", 10, 10));
      ASSERT_EQ(run_dromel(dir.path(), answers("OLD.TXT", 'n')).status, 0);
      std::filesystem::remove(dir / "OLD.TXT");
      old_records = dir.read("DROMEL.DAT");
    }
    const bool standard_input = c.typed == std::string_view("/dev/stdin");
    const std::string list = make_list("K", 10000, 10);
    if (!standard_input) {
      dir.write("LIST.TXT", list);
      // Its time of change set well back, so that a write in place changes
      // it whatever the file system's clock ticks are.
      const struct utimbuf long_ago = {1000000000, 1000000000};
      ASSERT_EQ(::utime((dir / "LIST.TXT").c_str(), &long_ago), 0);
    }

    // Read up to the first progress line of the conversion, then no more: its
    // progress lines, one per record, fill the pipe and the run waits there
    // with the list half converted while it is changed.
    StartedRun run(dir.path(), answers(c.typed, 'a') + (standard_input ? list : ""),
                   {.out = Output::piped, .input_long_ago = true});
    const std::string converting = "Record Count -> ";
    std::string shown;
    char buffer[4096];
    while (shown.find(converting) == std::string::npos) {
      const ssize_t n = ::read(run.output(), buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    c.change(standard_input ? std::filesystem::path("/proc/" + std::to_string(run.pid()) + "/fd/0")
                            : dir / "LIST.TXT");
    while (::read(run.output(), buffer, sizeof buffer) > 0) {
    }

    const RunResult result = run.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "dromel: " + std::string(c.typed) + ": changed while being read\n");
    std::vector<std::string> names;
    if (c.data_file) {
      EXPECT_TRUE(dir.read("DROMEL.DAT") == old_records) << "DROMEL.DAT changed";
      names.push_back("DROMEL.DAT");
    }
    if (!standard_input) names.push_back("LIST.TXT");
    EXPECT_EQ(dir.names(), names);
  }
}

// The run's own messages appended to the list it reads change it as much as
// another program would: the list's last lines, read after them, would be
// the run's words.
TEST(ChangedList, ItsOwnMessagesAppendedToItStopTheRun) {
  Scratch dir;
  dir.write("OLD.TXT", make_list("OLD", 10, 10));
  ASSERT_EQ(run_dromel(dir.path(), answers("OLD.TXT", 'n')).status, 0);
  std::filesystem::remove(dir / "OLD.TXT");
  const std::string old_records = dir.read("DROMEL.DAT");
  const std::string list = "K1 T1 L\n 1\nTHIRTEEN-LONG T1\n 2\n";
  dir.write("LIST.TXT", list);

  const RunResult result = run_dromel(
      dir.path(), "", {.binary = "/bin/sh", .args = {"-c", "exec \"$0\" -aq LIST.TXT 2>> LIST.TXT", kDromel}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(dir.read("LIST.TXT"), list +
                                      "LIST.TXT:3: key \"THIRTEEN-LONG\" longer than 12 characters\n"
                                      "LIST.TXT:4: value \"2\" follows a rejected header line\n"
                                      "dromel: LIST.TXT: changed while being read\n");
  EXPECT_TRUE(dir.read("DROMEL.DAT") == old_records) << "DROMEL.DAT changed";
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
}

TEST(ShortenedDataFile, TheDumpStopsAndSaysSo) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"DROMEL.DAT", "DROMEL.DAT"},
      // Named as every message names a file, even in this one's hurry.
      {"OLD\n\x1b[2J.DAT", "OLD\\x0A\\x1B[2J.DAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Scratch dir;
    // Some MiB, more than the dump's thread that reads the file into the
    // cache takes at a time, so that it is at work too.
    dir.write("LIST.TXT", make_list("K", 500, 100));
    ASSERT_EQ(run_dromel(dir.path(), answers("LIST.TXT", 'n')).status, 0);
    std::filesystem::rename(dir / "DROMEL.DAT", dir / c.name);

    // The dump's lines fill the pipe long before the last record, so it
    // waits there with the file mapped until this test reads on.
    StartedRun dump(dir.path(), "",
                    {.run = {.binary = kDromelDump, .args = {c.name}}, .out = Output::piped});
    char buffer[65536];
    ASSERT_GT(::read(dump.output(), buffer, sizeof buffer), 0);
    ASSERT_EQ(::truncate((dir / c.name).c_str(), 0), 0);
    while (::read(dump.output(), buffer, sizeof buffer) > 0) {
    }

    const RunResult result = dump.wait();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "dromel-dump: " + c.shown + ": shortened by another program while being read\n");
  }
}

}  // namespace
}  // namespace dromel_test
