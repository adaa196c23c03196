// Another program that shortens DROMEL.DAT while a run holds it open: the run
// reads the old records in place, so it must notice, say so and stop, with
// nothing written and nothing left behind.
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

}  // namespace
}  // namespace dromel_test
