// Another program that shortens DROMEL.DAT while a run holds it open: the run
// reads the old records in place, so it must notice, say so and stop, with
// nothing written and nothing left behind. The dump reads the file in place
// too, and must stop the same way rather than show what is not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(ShortenedDataFile, TheRunStopsAndSaysSo) {
  Scratch dir;
  dir.write("OLD.TXT", make_list("K", 200, 100));
  ASSERT_EQ(run_dromel(dir.path(), answers("OLD.TXT", 'n')).status, 0);
  std::filesystem::remove(dir / "OLD.TXT");

  // The list is a pipe, so that the run waits on it with the data file read.
  ASSERT_EQ(::mkfifo((dir / "LIST.TXT").c_str(), 0600), 0);
  StartedRun run(dir.path(), answers("LIST.TXT", 'a'), {.out = Output::discard});
  const int list = ::open((dir / "LIST.TXT").c_str(), O_WRONLY);
  ASSERT_GE(list, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!has_mapped_data_file(run.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(has_mapped_data_file(run.pid()));

  ASSERT_EQ(::truncate((dir / "DROMEL.DAT").c_str(), 0), 0);
  const std::string text = "K1 T1 L\n 1\n";
  ASSERT_EQ(::write(list, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(list);

  const RunResult result = run.wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "dromel: DROMEL.DAT: shortened by another program while being read\n");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  EXPECT_EQ(std::filesystem::file_size(dir / "DROMEL.DAT"), 0u);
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
    dir.write("LIST.TXT", make_list("K", 200, 100));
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
