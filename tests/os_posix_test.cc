// The POSIX layer's own promises, below what a run shows: the identity of
// files, the words for its own failures, the names standard input goes by,
// the names of a run's files and the leftovers a later run removes, the lock
// between runs, and the stops held back during a step that must run whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/data_file.h"
#include "os/posix/posix.h"
#include "run_tool.h"

namespace {

// Opens and locks the data file at `path` as a run does.
os::Error open_locked(const char* path, os::DataFile& data, const std::function<void()>& on_wait) {
  os::OpenStep step;
  return os::open_data_file(path, data, on_wait, step);
}

namespace fs = std::filesystem;
using dromel_test::Scratch;

TEST(Reasons, TheLayersOwnFailuresAreWorded) {
  const struct {
    os::Error error;
    const char* text;
  } cases[] = {
      {os::kLinkToNothing, "a symbolic link to a file that does not exist"},
      {os::kKeptChanging, "made and removed by other programs while being opened"},
      {os::kNotRegular, "not a regular file"},
      {os::kMadeMeanwhile, "another program made one meanwhile"},
      {ENOENT, "No such file or directory"},
      {os::not_enough_memory(), "Cannot allocate memory"},
      {os::is_a_folder(), "Is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(os::reason(c.error), c.text) << c.error;
}

TEST(FileIdentity, EveryNameOfAFileIsThatFileAndNoOther) {
  const Scratch dir;
  dir.write("LIST.TXT", "records");
  dir.write("OTHER.TXT", "records");
  fs::create_hard_link(dir / "LIST.TXT", dir / "SECOND.TXT");
  fs::create_symlink(dir / "LIST.TXT", dir / "LINK.TXT");
  os::FileInfo list, other;
  ASSERT_EQ(os::path_info((dir / "LIST.TXT").c_str(), list), 0);
  ASSERT_EQ(os::path_info((dir / "OTHER.TXT").c_str(), other), 0);
  EXPECT_TRUE(list.regular);
  EXPECT_FALSE(list.folder);
  EXPECT_EQ(list.size, 7u);
  EXPECT_NE(list.id, other.id);
  for (const char* name : {"SECOND.TXT", "LINK.TXT"}) {
    os::FileInfo named;
    ASSERT_EQ(os::path_info((dir / name).c_str(), named), 0);
    EXPECT_EQ(named.id, list.id) << name;
    EXPECT_TRUE(os::same_file_unchanged(list, named)) << name;
  }
  // An open handle tells the same as the name it was opened by.
  os::File file;
  ASSERT_EQ(os::open_list((dir / "LINK.TXT").c_str(), file), 0);
  os::FileInfo opened;
  ASSERT_EQ(os::file_info(file, opened), 0);
  EXPECT_TRUE(os::same_file_unchanged(list, opened));
  // Written to meanwhile, it is the same file, changed.
  dir.write("LIST.TXT", "records and more");
  os::FileInfo later;
  ASSERT_EQ(os::path_info((dir / "LIST.TXT").c_str(), later), 0);
  EXPECT_EQ(later.id, list.id);
  EXPECT_FALSE(os::same_file_unchanged(list, later));
  // A folder is neither regular nor any of its files.
  os::FileInfo folder;
  ASSERT_EQ(os::path_info(dir.path().c_str(), folder), 0);
  EXPECT_TRUE(folder.folder);
  EXPECT_FALSE(folder.regular);
  EXPECT_EQ(os::open_list(dir.path().c_str(), file), os::is_a_folder());
}

TEST(StandardInput, ItsOwnNamesAndLinksToThemNameIt) {
  const Scratch dir;
  dir.write("LIST.TXT", "");
  fs::create_symlink("/dev/stdin", dir / "INPUT");
  fs::create_symlink("INPUT", dir / "INPUT-AGAIN");
  fs::create_symlink(dir / "LIST.TXT", dir / "LINK.TXT");
  fs::create_directory(dir / "fd");
  dir.write("fd/0", "");
  const struct {
    std::string path;
    bool standard_input;
  } cases[] = {
      {"/dev/stdin", true},
      {"/dev/fd/0", true},
#if defined(__linux__)
      {"/proc/self/fd/0", true},
#endif
      {(dir / "INPUT").string(), true},
      {(dir / "INPUT-AGAIN").string(), true},
      {"/dev/fd/1", false},
      {"/dev/stdout", false},
      {"/dev/null", false},
      {(dir / "LIST.TXT").string(), false},
      {(dir / "LINK.TXT").string(), false},
      // A file named 0 in a folder of files is a file.
      {(dir / "fd/0").string(), false},
      {(dir / "MISSING").string(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::names_standard_input(c.path.c_str()), c.standard_input) << c.path;
}

TEST(RunFileNames, AreLeftoversOfTheirDataFileAndOfNoOther) {
  for (const os::RunFileName which : {os::RunFileName::pending, os::RunFileName::previous}) {
    const std::string name = os::run_file_name("DROMEL.DAT", which);
    EXPECT_TRUE(os::is_leftover_name(name, "DROMEL.DAT")) << name;
    EXPECT_FALSE(os::is_leftover_name(name, "OTHER.DAT")) << name;
    EXPECT_FALSE(os::is_leftover_name(name, "DROMEL.DA")) << name;
  }
  // One run gives both of its names the same tail.
  const std::string pending = os::run_file_name("/data/DROMEL.DAT", os::RunFileName::pending);
  const std::string previous = os::run_file_name("/data/DROMEL.DAT", os::RunFileName::previous);
  const std::string start = "/data/DROMEL.DAT.dromel~new~" + std::to_string(::getpid()) + "~";
  EXPECT_TRUE(pending.starts_with(start)) << pending;
  EXPECT_EQ(pending.substr(pending.rfind('~')), previous.substr(previous.rfind('~')));
}

TEST(LeftoverNames, OnlyTheExactFormIsALeftover) {
  const struct {
    const char* name;
    bool leftover;
  } cases[] = {
      {"DROMEL.DAT.dromel~new~12~0123456789abcdef", true},
      {"DROMEL.DAT.dromel~old~4194304~fedcba9876543210", true},
      {"DROMEL.DAT", false},
      {"DROMEL.DAT.dromel~new~", false},
      {"DROMEL.DAT.dromel~new~12~", false},
      {"DROMEL.DAT.dromel~new~~0123456789abcdef", false},            // no process number
      {"DROMEL.DAT.dromel~new~12~0123456789abcde", false},           // 15 digits
      {"DROMEL.DAT.dromel~new~12~0123456789abcdef0", false},         // 17
      {"DROMEL.DAT.dromel~new~12~0123456789ABCDEF", false},          // not as a run writes them
      {"DROMEL.DAT.dromel~new~1x~0123456789abcdef", false},
      {"DROMEL.DAT.dromel~new~12~0123456789abcdef~", false},
      {"DROMEL.DAT.dromel~tmp~12~0123456789abcdef", false},
      {"dromel.dat.dromel~new~12~0123456789abcdef", false},          // another file's, here
      {"OTHER.DAT.dromel~new~12~0123456789abcdef", false},
      {"DROMEL.DAT.bak.dromel~new~12~0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::is_leftover_name(c.name, "DROMEL.DAT"), c.leftover) << c.name;
}

TEST(LeftoverNames, NameTheirRunByTheirTail) {
  EXPECT_EQ(os::leftover_tail("DROMEL.DAT.dromel~new~12~0123456789abcdef", "DROMEL.DAT"), "12~0123456789abcdef");
  EXPECT_EQ(os::leftover_tail("DROMEL.DAT.dromel~bak~7~fedcba9876543210", "DROMEL.DAT"), "7~fedcba9876543210");
  EXPECT_EQ(os::leftover_tail("DROMEL.DAT.dromel~new~mine", "DROMEL.DAT"), "");
  const std::string pending = os::run_file_name("DROMEL.DAT", os::RunFileName::pending);
  const std::string backup = os::run_file_name("DROMEL.DAT", os::RunFileName::backup);
  EXPECT_EQ(os::leftover_tail(pending, "DROMEL.DAT"), os::leftover_tail(backup, "DROMEL.DAT"));
  EXPECT_TRUE(os::leftover_tail(pending, "DROMEL.DAT").starts_with(std::to_string(::getpid()) + "~"));
}

TEST(BackupName, IsTheDataFilesWithItsExtensionBak) {
  EXPECT_EQ(os::backup_name("DROMEL.DAT"), "DROMEL.BAK");
  EXPECT_EQ(os::backup_name("stock.dat"), "stock.bak");
  EXPECT_EQ(os::backup_name("OLD.1992.DAT"), "OLD.1992.BAK");
  EXPECT_EQ(os::backup_name("DATA"), "DATA.BAK");
  EXPECT_EQ(os::backup_name("DROMEL.BAK"), "DROMEL.BAK.BAK");
  EXPECT_EQ(os::backup_name(".profile"), ".profile.BAK");
}

// A run at work through a view of the folder whose lock the clearing run
// does not see (a FUSE view) says it is alive: its files stay, while those
// of a run that is gone go.
TEST(Leftovers, TheFilesOfALiveRunStay) {
  if (!DROMEL_HAVE_ABSTRACT_SOCKET) GTEST_SKIP() << "a run says it is alive only on Linux";
  const Scratch dir, other;
  dir.write("DROMEL.DAT", "");
  other.write("DROMEL.DAT", "");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A run of its own, at work on another data file, whose files' names
    // it tells.
    ::close(done[1]);
    os::DataFile data;
    os::NewFile made;
    std::string name = "-";
    if (open_locked((other / "DROMEL.DAT").c_str(), data, nullptr) == 0 && made.create(data) == 0) {
      name = os::run_file_name("DROMEL.DAT", os::RunFileName::pending);
    }
    name += "\n";
    (void)!::write(ready[1], name.data(), name.size());
    char byte;
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);
  }
  char buffer[256];
  const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
  ASSERT_GT(got, 1);
  const std::string live(buffer, static_cast<std::size_t>(got) - 1);
  ASSERT_NE(live, "-");
  dir.write(live, "half a new file");
  const std::string gone = "DROMEL.DAT.dromel~new~" + std::to_string(child) + "~0123456789abcdef";
  dir.write(gone, "half a new file");
  {
    os::DataFile data;
    ASSERT_EQ(open_locked((dir / "DROMEL.DAT").c_str(), data, nullptr), 0);
    os::remove_leftovers(data, {});
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", live}));
  ::close(done[1]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  {
    os::DataFile data;
    ASSERT_EQ(open_locked((dir / "DROMEL.DAT").c_str(), data, nullptr), 0);
    os::remove_leftovers(data, {});
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"DROMEL.DAT"});
  for (const int fd : {ready[0], ready[1], done[0]}) ::close(fd);
}

TEST(Leftovers, ARunThatHoldsTheLockRemovesThemAndNothingElse) {
  const Scratch dir;
  for (const char* name : {"DROMEL.DAT", "DROMEL.DAT.dromel~new~12~0123456789abcdef",
                           "DROMEL.DAT.dromel~old~13~0123456789abcdef", "DROMEL.DAT.dromel~new~mine",
                           "OTHER.DAT.dromel~new~12~0123456789abcdef", "LIST.TXT"}) {
    dir.write(name, "x");
  }
  // A folder of that form is not the tool's, and stays.
  fs::create_directory(dir / "DROMEL.DAT.dromel~old~14~0123456789abcdef");
  os::DataFile data;
  ASSERT_EQ(open_locked((dir / "DROMEL.DAT").c_str(), data, nullptr), 0);
  os::remove_leftovers(data, {});
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "DROMEL.DAT.dromel~new~mine",
                                                   "DROMEL.DAT.dromel~old~14~0123456789abcdef", "LIST.TXT",
                                                   "OTHER.DAT.dromel~new~12~0123456789abcdef"}));
}

// Opens the data file at `path` in a process of its own, as a second run
// would (a process has one data file at a time), and says on a pipe when it
// waits ('w') and, once it has the lock, what it found: its error, whether
// it made the data file and whether it has it open to read. The process is
// a copy of this one: it first lets go of its copy of `first`, which closes
// its copies of the descriptors and leaves this process's locks as they are.
struct SecondRun {
  SecondRun(const fs::path& path, os::DataFile& first) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      const int out = ends[1];
      os::release(first);
      os::DataFile data;
      const os::Error error = open_locked(path.c_str(), data, [out] { (void)!::write(out, "w", 1); });
      const int said[3] = {error, data.created(), data.file.is_open()};
      (void)!::write(out, said, sizeof said);
      ::_exit(0);
    }
    ::close(ends[1]);
    from = ends[0];
  }
  ~SecondRun() {
    if (from >= 0) ::close(from);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // The next byte it says; 0 at its end.
  char next() {
    char byte = 0;
    return ::read(from, &byte, 1) == 1 ? byte : 0;
  }
  // What it found once it has the lock.
  bool found(int (&said)[3]) {
    std::size_t got = 0;
    while (got < sizeof said) {
      const ssize_t n = ::read(from, reinterpret_cast<char*>(said) + got, sizeof said - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Whether it has said more than it has: it is still waiting.
  bool waiting() {
    pollfd ready = {from, POLLIN, 0};
    return ::poll(&ready, 1, 200) == 0;
  }
  pid_t pid = -1;
  int from = -1;
};

TEST(RunLock, ASecondRunWaitsForTheFirstAndIsToldOnce) {
  const Scratch dir;
  dir.write("DROMEL.DAT", "old");
  fs::create_directory(dir / "folder");
  // Through another name of the folder: the same folder, the same lock.
  fs::create_directory_symlink(dir.path(), dir / "folder" / "again");
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "no data file" : "a data file");
    if (missing) fs::remove(dir / "DROMEL.DAT");
    os::DataFile first;
    ASSERT_EQ(open_locked((dir / "DROMEL.DAT").c_str(), first, nullptr), 0);
    SecondRun second(dir / "folder" / "again" / "DROMEL.DAT", first);
    ASSERT_EQ(second.next(), 'w');
    EXPECT_TRUE(second.waiting());
    os::release(first);
    int said[3];
    ASSERT_TRUE(second.found(said));
    EXPECT_EQ(said[0], 0) << os::reason(said[0]);
    // A run that finds no data file locks its folder alone and makes none.
    EXPECT_FALSE(said[1]);
    EXPECT_EQ(said[2] != 0, !missing);
    EXPECT_EQ(fs::exists(dir / "DROMEL.DAT"), !missing);
  }
}

TEST(RunLock, AProcessHoldsOneDataFileAtATime) {
  const Scratch dir;
  dir.write("DROMEL.DAT", "old");
  dir.write("OTHER.DAT", "other");
  os::DataFile first;
  ASSERT_EQ(open_locked((dir / "DROMEL.DAT").c_str(), first, nullptr), 0);
  os::DataFile second;
  EXPECT_EQ(open_locked((dir / "OTHER.DAT").c_str(), second, nullptr), EBUSY);
  EXPECT_FALSE(second.file.is_open());
  os::release(first);
  EXPECT_EQ(open_locked((dir / "OTHER.DAT").c_str(), second, nullptr), 0);
}

void end_by_fault(bool shortened) { ::_exit(shortened ? 3 : 4); }

// A fault in reading a mapping says whether the file was shortened under it
// or could not be read (a read error of its disk, as the raised signal here).
TEST(MappingFault, TellsAShortenedFileFromOneThatCannotBeRead) {
  const Scratch dir;
  dir.write("DATA", std::string(3 * 4096, 'x'));
  const std::string path = (dir / "DATA").string();
  for (const bool shortened : {false, true}) {
    SCOPED_TRACE(shortened ? "shortened" : "not read");
    EXPECT_EXIT(
        {
          os::File file;
          os::MappedFile mapped;
          if (os::open_to_view(path.c_str(), file) != 0 || os::map_file(file, 3 * 4096, mapped, os::MappedUse::by_many_threads) != 0) ::_exit(1);
          os::on_mapping_fault(end_by_fault);
          if (shortened) {
            if (::truncate(path.c_str(), 100) != 0) ::_exit(1);
            const volatile std::byte past_the_end = mapped.bytes()[2 * 4096];
            (void)past_the_end;
          }
          std::raise(SIGBUS);
          ::_exit(0);
        },
        testing::ExitedWithCode(shortened ? 3 : 4), "");
  }
}

#if DROMEL_HAVE_SENDFILE && DROMEL_HAVE_MINCORE
// How many of the pages of `bytes`, a mapping, are in the system's cache.
std::size_t pages_in_cache(std::span<const std::byte> bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> state((bytes.size() + page - 1) / page);
  if (::mincore(const_cast<std::byte*>(bytes.data()), bytes.size(), state.data()) != 0) return 0;
  return static_cast<std::size_t>(std::count_if(state.begin(), state.end(), [](unsigned char s) { return (s & 1) != 0; }));
}

// Mapping a file reads what of it is not in the system's cache into it, all
// of it, whichever parts were there before: at once for a mapping read by
// many threads, meanwhile for one read in turn.
TEST(MappedFile, IsReadIntoTheSystemsCache) {
  const Scratch dir;
  constexpr std::size_t kLength = (std::size_t{7} << 20) + 12345;  // several steps of the read and a part
  dir.write("DATA", std::string(kLength, 'x'));
  const std::string path = (dir / "DATA").string();
  const struct {
    const char* name;
    std::size_t cached_from, cached_to;  // read before the mapping
  } cases[] = {
      {"none", 0, 0},
      {"its start", 0, 1 << 20},
      {"a part between", 3 << 20, 5 << 20},
  };
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const auto& [c, use] : {std::pair{cases[0], os::MappedUse::by_many_threads},
                               {cases[1], os::MappedUse::by_many_threads},
                               {cases[2], os::MappedUse::by_many_threads},
                               {cases[0], os::MappedUse::in_turn},
                               {cases[2], os::MappedUse::in_turn}}) {
    SCOPED_TRACE(std::string(c.name) + (use == os::MappedUse::in_turn ? ", read in turn" : ", read by many threads"));
    // The part is read before by a descriptor of its own that reads nothing
    // ahead, so that the rest stays out of the cache.
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::fsync(other), 0);
    ASSERT_EQ(::posix_fadvise(other, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(::posix_fadvise(other, 0, 0, POSIX_FADV_RANDOM), 0);
    std::string part(c.cached_to - c.cached_from, '\0');
    ASSERT_EQ(::pread(other, part.data(), part.size(), static_cast<off_t>(c.cached_from)),
              static_cast<ssize_t>(part.size()));
    void* const probe = ::mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE, other, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const std::size_t cached_before = pages_in_cache({static_cast<const std::byte*>(probe), kLength});
    ::munmap(probe, kLength);
    ::close(other);
    // A file system that keeps every file in memory drops nothing.
    if (cached_before * page >= kLength) GTEST_SKIP() << "the file system keeps the file in memory";

    os::File file;
    ASSERT_EQ(os::open_to_view(path.c_str(), file), 0);
    os::MappedFile mapped;
    ASSERT_EQ(os::map_file(file, kLength, mapped, use), 0);
    const std::size_t pages = (kLength + page - 1) / page;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (use == os::MappedUse::in_turn && pages_in_cache(mapped.bytes()) < pages &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pages_in_cache(mapped.bytes()), pages);
  }
  // Reset while its thread is at work, a mapping ends it first.
  os::File file;
  ASSERT_EQ(os::open_to_view(path.c_str(), file), 0);
  ASSERT_EQ(::posix_fadvise(static_cast<int>(file.native()), 0, 0, POSIX_FADV_DONTNEED), 0);
  os::MappedFile mapped;
  ASSERT_EQ(os::map_file(file, kLength, mapped, os::MappedUse::in_turn), 0);
  mapped.reset();
  EXPECT_TRUE(mapped.bytes().empty());
}
#endif

volatile std::sig_atomic_t stopped_with = 0;
void note_stop(int status) { stopped_with = status; }

TEST(HeldStopSignals, AStopThatComesMeanwhileIsHandledWhenTheStepIsDone) {
  os::on_stop(note_stop);
  {
    const os::HeldStopSignals held;
    std::raise(SIGTERM);
    EXPECT_EQ(stopped_with, 0);
  }
  EXPECT_EQ(stopped_with, 128 + SIGTERM);
}

}  // namespace
