// A real full disk and a real read-only file system under a run: a tmpfs of
// the test's own, mounted in its scratch folder (which needs root).
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "robustness.h"

namespace dromel_test {
namespace {

// A data file as earlier runs leave it, with a partial record at its end.
std::string earlier_data_file(std::size_t headers) {
  Scratch dir;
  dir.write("OLD.TXT", make_list("OLD", headers, 10));
  EXPECT_EQ(run_dromel(dir.path(), answers("OLD.TXT", 'n')).status, 0);
  return dir.read("DROMEL.DAT") + "OLD";
}

struct FullDisk {
  const char* name;
  std::size_t room;  // bytes left free before the run
};

constexpr FullDisk kFullDisks[] = {
    {"full from the start", 0},
    {"filling up during the rewrite", 2 << 20},  // the new file needs about 3.5 MiB
    // Three blocks of a MiB written, the last, shorter one written as the
    // file is put in place.
    {"full at the last block", 3300 << 10},
};

TEST(FileSystem, FullDiskLeavesTheDataFileAsItWas) {
  const std::string old_bytes = earlier_data_file(500);
  Scratch outside;
  outside.write("LIST.TXT", make_list("K", 6000, 10));
  for (const FullDisk& disk : kFullDisks) {
    SCOPED_TRACE(disk.name);
    Scratch dir;
    TmpfsMount mount(dir / "disk", 8 << 10);
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto folder = dir / "disk";
    {
      std::ofstream(folder / "DROMEL.DAT", std::ios::binary) << old_bytes;
    }
    fill_file_system(folder, disk.room);

    const RunResult run = run_dromel(folder, answers((outside / "LIST.TXT").string(), 'a'));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "dromel: DROMEL.DAT: cannot write the new file: No space left on device\n");
    EXPECT_TRUE(same_bytes(read_file(folder / "DROMEL.DAT"), old_bytes));
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"DROMEL.DAT", "FILLER"}));
  }
}

struct ReadOnlyCase {
  const char* name;
  char mode;
  bool data_file_exists;
};

constexpr ReadOnlyCase kReadOnlyCases[] = {
    {"append to a data file", 'a', true},
    {"new data file over an old one", 'n', true},
    {"append with no data file", 'a', false},
    {"new data file where there is none", 'n', false},
};

TEST(FileSystem, ReadOnlyFileSystemChangesNothing) {
  const std::string old_bytes = earlier_data_file(5);
  for (const ReadOnlyCase& test : kReadOnlyCases) {
    SCOPED_TRACE(test.name);
    Scratch dir;
    TmpfsMount mount(dir / "disk", 1 << 10);
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto folder = dir / "disk";
    std::ofstream(folder / "LIST.TXT", std::ios::binary) << make_list("K", 10, 3);
    if (test.data_file_exists) std::ofstream(folder / "DROMEL.DAT", std::ios::binary) << old_bytes;
    const auto names = folder_names(folder);
    ASSERT_TRUE(mount.remount_read_only());

    const RunResult run = run_dromel(folder, answers("LIST.TXT", test.mode));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with("\n...File Not Found... !")) << run.out;
    EXPECT_EQ(run.err, "dromel: cannot open DROMEL.DAT: Read-only file system\n");
    EXPECT_EQ(folder_names(folder), names);
    if (test.data_file_exists) {
      EXPECT_TRUE(same_bytes(read_file(folder / "DROMEL.DAT"), old_bytes));
    }
  }
}

// A limit on file sizes (`ulimit -f`) is a write that fails like any other,
// not a signal that ends the run without a word.
TEST(FileSystem, AFileSizeLimitIsAWriteError) {
  const std::string old_bytes = earlier_data_file(5);
  Scratch dir;
  dir.write("DROMEL.DAT", old_bytes);
  dir.write("LIST.TXT", make_list("K", 100, 10));  // 54 kB of records, over 100 blocks of 512
  const RunResult run =
      run_dromel(dir.path(), answers("LIST.TXT", 'a'),
                 {.binary = "/bin/sh", .args = {"-c", "ulimit -f 100 && exec \"$0\"", kDromel}});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dromel: DROMEL.DAT: cannot write the new file: File too large\n");
  EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), old_bytes));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
}

// A chroot or a small container without /proc, through which a new file
// that has no name yet is given one: the run makes it under its temporary
// name instead.
TEST(FileSystem, WithoutProcTheRunStillReplacesTheFile) {
  if (kAddressSanitizer) GTEST_SKIP() << "the leak checker needs /proc";
  const std::string hide_proc = "mount -t tmpfs none /proc && test ! -e /proc/self && exec \"$0\"";
  const RunOptions without_proc{.binary = "/usr/bin/unshare", .args = {"-m", "sh", "-c", hide_proc}};
  {
    Scratch probe;
    RunOptions options = without_proc;
    options.args.push_back("/bin/true");
    if (run_dromel(probe.path(), "", options).status != 0) {
      GTEST_SKIP() << "hiding /proc needs a mount namespace of its own";
    }
  }
  for (const char mode : {'a', 'n'}) {
    SCOPED_TRACE(mode);
    Scratch reference, dir;
    for (const Scratch* folder : {&reference, &dir}) {
      folder->write("LIST.TXT", make_list("K", 100, 10));
      folder->write("DROMEL.DAT", earlier_data_file(5));
    }
    // An append leaves out the old file's partial record, and says so.
    const int done = mode == 'a' ? 3 : 0;
    const std::string done_err =
        mode == 'a' ? "dromel: DROMEL.DAT: 3 bytes at the end fill no record; left out\n" : "";
    ASSERT_EQ(run_dromel(reference.path(), answers("LIST.TXT", mode)).status, done);
    RunOptions options = without_proc;
    options.args.push_back(kDromel);
    const RunResult run = run_dromel(dir.path(), answers("LIST.TXT", mode), options);
    EXPECT_EQ(run.status, done) << run.err;
    EXPECT_EQ(run.err, done_err);
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), reference.read("DROMEL.DAT")));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  }
}

}  // namespace
}  // namespace dromel_test
