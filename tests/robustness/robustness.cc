/*
 * Builds lists for the tool to read, watches a running process from outside through /proc, and
 * judges the files a run leaves behind. The lock and mapping checks keep no state: each call reads
 * /proc afresh and tells of that moment only, so a caller that waits for something to happen has
 * to ask again. TmpfsMount is what lasts between calls, a mount tied to the life of its object. A
 * failed ASSERT in the void functions leaves just that function, and the test that called it goes
 * on.
 */
#include "robustness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <span>
#include <vector>

#include "record/data_record.h"
#include "started_run.h"

namespace dromel_test {

std::string make_list(std::string_view prefix, std::size_t headers, std::size_t values) {
  std::string list;
  for (std::size_t h = 0; h < headers; ++h) {
    list.append(prefix).append(std::to_string(h)).append(" T").append(std::to_string(h % 97));
    list.append(" Label of ").append(std::to_string(h)).append(" (unit)\n");
    for (std::size_t v = 0; v < values; ++v) {
      // From 1000 on a number is stored as it stands; the fraction varies the text.
      list.append(" ").append(std::to_string(1000 + v * 7));
      // Adding 10 keeps the fraction at two digits, 10 to 99: header 3 with value 95 gives "
      // 1665.18", from 1000 + 95 * 7 and 10 + 98 % 90.
      list.append(".").append(std::to_string(10 + (h + v) % 90));
      // The second test ends a short last line: 25 values break after v = 9, 19 and 24.
      if (v % 10 == 9 || v + 1 == values) list.append("\n");
    }
  }
  return list;
}

bool holds_a_lock(pid_t pid) {
  // A holder's line: "6: FLOCK  ADVISORY  WRITE PID DEVICE:INODE 0 EOF".
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, holder;
    fields >> number >> kind >> advisory >> access >> holder;
    // A waiter's line has "->" where kind is read, so a process still waiting is not taken for a
    // holder.
    if (kind == "FLOCK" && holder == std::to_string(pid)) return true;
  }
  return false;
}

bool holds_a_lock_on(pid_t pid, const std::filesystem::path& file) {
  struct stat status;
  if (::stat(file.c_str(), &status) != 0) return false;
  // "DEVICE:INODE": the device in hexadecimal, the inode in decimal.
  const std::string inode = ':' + std::to_string(status.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, holder, where;
    fields >> number >> kind >> advisory >> access >> holder >> where;
    // The colon in front keeps inode 23 from matching a field that ends in ":123".
    if (kind == "FLOCK" && holder == std::to_string(pid) && where.ends_with(inode)) return true;
  }
  return false;
}

bool has_read_records_of(pid_t pid, const std::filesystem::path& file) {
  struct stat status;
  if (::stat(file.c_str(), &status) != 0) return false;
  // "START-END PERMS OFFSET DEVICE INODE PATH", one line a mapping.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode;
    fields >> range >> permissions >> offset >> device >> inode;
    // Mappings with no file behind them show inode 0. For a process that is gone there is no line
    // to read, and the answer is false.
    if (inode == std::to_string(status.st_ino)) return true;
  }
  return false;
}

bool waits_for_a_lock(pid_t pid) {
  // A waiter's line: "6: -> FLOCK  ADVISORY  WRITE PID DEVICE:INODE 0 EOF".
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, access, holder;
    fields >> number >> arrow >> kind >> advisory >> access >> holder;
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid)) return true;
  }
  return false;
}

MeasuredRun new_file_on_cpus(const std::filesystem::path& dir, unsigned cpus) {
  StartOptions options;
  options.run.args = {"-nq", "LIST.TXT"};
  options.run.cpus = cpus;
  StartedRun run(dir, "", options);
  MeasuredRun measured{run.wait()};
  // Asked for after wait() has returned, when the run is over and its peak can rise no more.
  measured.max_rss_kib = run.max_rss_kib();
  return measured;
}

std::string answers(std::string_view list, char mode) {
  return std::string(list) + "\n" + mode + "\n";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  // Copies to the end without asking for a size first, as files in /proc report theirs as 0.
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order, so tests could not compare the names unsorted.
  std::sort(names.begin(), names.end());
  return names;
}

TmpfsMount::TmpfsMount(const std::filesystem::path& dir, std::size_t size_kib) : dir_(dir) {
  std::filesystem::create_directories(dir);
  // Without root, dir stays a plain folder: ask mounted() before filling it, or the file system
  // beneath is filled instead.
  if (::geteuid() != 0) return;
  const std::string data = "size=" + std::to_string(size_kib) + "k,mode=0755";
  mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // Detaching works even while files there are open, where a plain unmount would fail as busy.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount_read_only() {
  return mounted_ &&
         ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void fill_file_system(const std::filesystem::path& dir, std::size_t room) {
  const int fd = ::open((dir / "FILLER").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<char> block(4096, 'F');
  for (;;) {
    struct statvfs space;
    ASSERT_EQ(::statvfs(dir.c_str(), &space), 0);
    const std::size_t free_bytes = space.f_bavail * space.f_frsize;
    if (free_bytes <= room) break;
    // The subtraction cannot wrap, as the break above leaves only free_bytes > room. With 8192
    // bytes free and a room of 5000, 3192 are written.
    const std::size_t chunk = std::min(block.size(), free_bytes - room);
    if (::write(fd, block.data(), chunk) <= 0) break;
  }
  ::fsync(fd);
  ::close(fd);
}

::testing::AssertionResult same_bytes(std::string_view got, std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  // With both ends given, the search stops at the shorter text: "abc" against "abcde" parts at
  // byte 3.
  const auto [at, ignored] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at byte "
                                       << (at - got.begin());
}

void expect_rewritten_data_file(std::string_view bytes) {
  ASSERT_EQ(bytes.size() % kRecordSize, 0u);
  const auto records =
      as_records(std::as_bytes(std::span(bytes.data(), bytes.size())));
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_FALSE(has_drop_mark(records[i])) << "record " << i;
    if (i > 0) {
      // Comparing neighbours proves the whole order. Equal records compare as 0 and fail, so
      // duplicates are caught too; empty bytes pass as zero records.
      ASSERT_LT(compare_records(records[i - 1], records[i]), 0) << "record " << i;
    }
  }
}

}  // namespace dromel_test
