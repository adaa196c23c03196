// The OS layer on POSIX systems: files and mappings, the command line, and
// what the tool asks of the machine (its processors, random bits). The
// console, the process and its signals are in posix/process.cc, the data
// file's lock, replacement and rollback in posix/data_file.cc. Where Linux
// has a faster or safer call, the build's feature tests say so in
// os_config.h (DROMEL_HAVE_...), and each such call has a portable form
// beside it that macOS and the BSDs take, and that a build with
// DROMEL_PORTABLE takes everywhere.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "os/file.h"
#include "os/posix/posix.h"
#include "os/posix/run_state.h"
#include "os/process.h"

#if DROMEL_HAVE_SENDFILE
#include <sys/sendfile.h>
#endif

namespace os {

std::string reason(Error error) {
  switch (error) {
    case kLinkToNothing:
      return "a symbolic link to a file that does not exist";
    case kKeptChanging:
      return "made and removed by other programs while being opened";
    case kNotRegular:
      return "not a regular file";
    case kMadeMeanwhile:
      return "another program made one meanwhile";
    case kReplacedMeanwhile:
      return "replaced by another program meanwhile";
    case kRemovedMeanwhile:
      return "removed by another program meanwhile";
    case kChangedWhileRead:
      return "changed by another program while the run read it";
    default:
      return std::strerror(error);
  }
}
Error not_enough_memory() { return ENOMEM; }
Error is_a_folder() { return EISDIR; }

bool is_missing(Error error) { return error == ENOENT; }

// The file's number within its file system, for the test build's journal.
std::uint64_t journal_id(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

// A file made just now, as the journal notes it: its number and mode.
std::string journal_made(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return "0\t0";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.st_mode & 07777));
  return std::to_string(status.st_ino) + "\t" + mode;
}

// When a file's contents last changed, in nanoseconds.
std::int64_t modified_ns(const struct stat& status) {
#if defined(__APPLE__)
  const struct timespec& modified = status.st_mtimespec;
#else
  const struct timespec& modified = status.st_mtim;
#endif
  return static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
}

FileInfo info_of(const struct stat& status) {
  FileInfo info;
  info.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  info.size = static_cast<std::uint64_t>(status.st_size);
  info.regular = S_ISREG(status.st_mode);
  info.folder = S_ISDIR(status.st_mode);
  info.type = static_cast<std::uint32_t>(status.st_mode & S_IFMT);
  info.modified = modified_ns(status);
  return info;
}

Error describe(int fd, FileInfo& info) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return errno;
  info = info_of(status);
  return 0;
}

Error open_fd(const char* path, int flags, File& file, mode_t mode) {
  return open_in(AT_FDCWD, path, path, flags, file, mode);
}

Error open_in(int folder, const char* name, std::string_view noted_as, int flags, File& file, mode_t mode) {
  if (const Error fault = injected_fault(FaultPoint::open)) return fault;
  int fd;
  do fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  file = File(fd);
  if (journal_kept()) {
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      journal("create_unnamed\t" + journal_made(fd), noted_as);
      return 0;
    }
#endif
    // Every creating open here is exclusive: a file made just now.
    if ((flags & O_CREAT) != 0) journal("create\t" + journal_made(fd), noted_as);
  }
  return 0;
}

// Writes all of `bytes` to `fd`, going on after an interruption.
Error write_fd(int fd, const void* data, std::size_t size, bool counted) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    if (counted) {
      if (const Error fault = injected_fault(FaultPoint::write)) return fault;
    }
    const off_t offset = counted && journal_kept() ? ::lseek(fd, 0, SEEK_CUR) : 0;
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (counted && journal_kept()) {
      journal_write(journal_id(fd), static_cast<std::uint64_t>(offset),
                    {reinterpret_cast<const std::byte*>(at), static_cast<std::size_t>(n)});
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

Error read_fd(int fd, std::span<char> buffer, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

void File::reset() {
  if (handle_ != kNoHandle) ::close(fd_of(handle_));
  handle_ = kNoHandle;
}

Error File::close() {
  const NativeHandle handle = std::exchange(handle_, kNoHandle);
  return (handle != kNoHandle && ::close(fd_of(handle)) != 0) ? errno : 0;
}

Error file_info(const File& file, FileInfo& info) { return describe(fd_of(file.native()), info); }

Error path_info(const char* path, FileInfo& info) {
  struct stat status;
  if (::stat(path, &status) != 0) return errno;
  info = info_of(status);
  return 0;
}

Error open_list(const char* path, File& file) {
  File opened;
  if (const Error error = open_fd(path, O_RDONLY, opened)) return error;
  FileInfo info;
  if (const Error error = file_info(opened, info)) return error;
  if (info.folder) return EISDIR;
  file = std::move(opened);
  return 0;
}

bool names_standard_input(const char* path) {
  // The folders whose entry "0" is this process's descriptor 0 itself.
  const char* const descriptor_folders[] = {
      "/dev/fd",
#if DROMEL_HAVE_PROC_SELF_FD_LINK
      "/proc/self/fd",
#endif
  };
  // The name is followed one symbolic link at a time, as far as the system
  // would follow it: at each step, an entry "0" of such a folder is standard
  // input, and a name that is no link is a file of its own.
  std::string at = path;
  for (int step = 0; step < 40; ++step) {
    const std::size_t slash = at.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    if (at.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "0") == 0) {
      char real[PATH_MAX];
      if (::realpath(folder.c_str(), real) != nullptr) {
        for (const char* descriptors : descriptor_folders) {
          char real_descriptors[PATH_MAX];
          if (::realpath(descriptors, real_descriptors) != nullptr && std::strcmp(real, real_descriptors) == 0) {
            return true;
          }
        }
      }
    }
    struct stat status;
    if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return false;
    char target[PATH_MAX];
    const ssize_t length = ::readlink(at.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) return false;
    at = target[0] == '/' ? std::string(target, static_cast<std::size_t>(length))
                          : folder + "/" + std::string(target, static_cast<std::size_t>(length));
  }
  return false;
}

Error open_standard_input(File& file) {
  if (const Error fault = injected_fault(FaultPoint::open)) return fault;
  // Open for writing only, or closed when the run started (see
  // prepare_process), it has nothing to read.
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0) return errno;
  if ((flags & O_ACCMODE) == O_WRONLY) return EBADF;
  const int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  file = File(copy);
  return 0;
}

Error open_to_view(const char* path, File& file) {
  // Not blocking, so that a pipe given by mistake is refused rather than
  // waited on.
  return open_fd(path, O_RDONLY | O_NONBLOCK, file);
}

Error read_some(const File& file, std::span<char> buffer, std::size_t& got) {
  got = 0;
  if (const Error fault = injected_fault(FaultPoint::read)) return fault;
  return read_fd(fd_of(file.native()), buffer, got);
}

Error read_at(const File& file, std::uint64_t offset, std::span<char> buffer, std::size_t& got) {
  got = 0;
  if (const Error fault = injected_fault(FaultPoint::read)) return fault;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    const ssize_t n = ::pread(fd_of(file.native()), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

Error write_all(const File& file, std::span<const std::byte> bytes) {
  return write_fd(fd_of(file.native()), bytes.data(), bytes.size(), true);
}


void MappedFile::reset() {
  if (reader_.joinable()) {
    stop_reading_ = true;
    reader_.join();
    stop_reading_ = false;
  }
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (watched_.is_open() && run_state.mapped_fd == fd_of(watched_.native())) run_state.mapped_fd = -1;
  watched_.reset();
}

namespace {

// The file is read into the cache in steps of this much, each skipped where
// its first and last pages are there already, as they are where it was read
// just before, or where the system's own read-ahead of the step before has
// reached its end: such a step costs two lookups.
constexpr std::size_t kReadStep = std::size_t{2} << 20;

// The memory the system can give without writing anything out: on Linux
// what it counts as available, its free memory and the cache it may drop;
// elsewhere its free memory, or where it does not tell, a quarter of all.
std::uint64_t available_memory() {
#if DROMEL_HAVE_PROC_MEMINFO
  const File info(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
  char text[1024];
  std::size_t got = 0;
  if (info.is_open() && read_fd(fd_of(info.native()), {text, sizeof text - 1}, got) == 0) {
    text[got] = '\0';
    constexpr std::string_view kAvailable = "MemAvailable:";
    if (const char* at = std::strstr(text, kAvailable.data())) {
      const unsigned long long kib = std::strtoull(at + kAvailable.size(), nullptr, 10);
      if (kib > 0) return kib * 1024;
    }
  }
#endif
  const long page = ::sysconf(_SC_PAGESIZE);
#if DROMEL_HAVE_AVPHYS_PAGES
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
#else
  const long pages = ::sysconf(_SC_PHYS_PAGES) / 4;
#endif
  return page > 0 && pages > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

// How much of a file may be read into the cache ahead of its use: half the
// memory the system can give, so that it pushes out neither its own pages
// nor other programs' working memory, and leaves room for what the run
// needs meanwhile.
std::size_t read_ahead_budget() {
  return static_cast<std::size_t>(std::min<std::uint64_t>(available_memory() / 2, std::numeric_limits<std::size_t>::max()));
}

// Whether the page at `at` of a mapping is in the system's cache; where the
// system cannot tell, it is taken to be missing.
bool in_cache(const std::byte* at) {
#if DROMEL_HAVE_MINCORE
  unsigned char state = 0;
  return ::mincore(const_cast<std::byte*>(at), 1, &state) == 0 && (state & 1) != 0;
#else
  (void)at;
  return false;
#endif
}

// Reads `length` bytes of `fd` from `offset` into the system's cache by
// sending them to the null device `sink`: the system reads them as it reads
// a file in turn, far ahead and in large pieces, copies nothing, and waits
// until they are there. False where it refuses or the file ends first.
bool read_into_cache(int sink, int fd, std::size_t offset, std::size_t length) {
#if DROMEL_HAVE_SENDFILE
  off_t at = static_cast<off_t>(offset);
  while (length > 0) {
    const ssize_t sent = ::sendfile(sink, fd, &at, length);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
#else
  (void)sink, (void)fd, (void)offset, (void)length;
  return false;
#endif
}

// Brings the first `length` bytes of the mapping at `data`, of the file
// `fd`, into the system's cache, in one pass from the start. Where they
// cannot be read so, the system is asked to read each step ahead, which it
// starts and leaves under way. Of a file shortened meanwhile nothing past
// its end is read; a read of the mapping there finds it so. Ends early when
// `stop` is set.
void read_ahead(int fd, const std::byte* data, std::size_t length, const std::atomic<bool>& stop) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  const File sink(DROMEL_HAVE_SENDFILE ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
  bool sending = sink.is_open();
  for (std::size_t at = 0; at < length && !stop.load(std::memory_order_relaxed); at += kReadStep) {
    const std::size_t step = std::min(kReadStep, length - at);
    if (in_cache(data + at) && in_cache(data + at + (step - 1) / page * page)) continue;
    if (sending && read_into_cache(fd_of(sink.native()), fd, at, step)) continue;
    sending = false;
    if (::posix_madvise(const_cast<std::byte*>(data + at), step, POSIX_MADV_WILLNEED) != 0) return;
  }
}

}  // namespace

Error map_file(const File& file, std::size_t length, MappedFile& mapped, MappedUse use) {
  if (const Error fault = injected_fault(FaultPoint::read)) return fault;
  mapped.reset();
  if (length == 0) return 0;
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_of(file.native()), 0);
  if (data == MAP_FAILED) return errno;
  mapped.data_ = data;
  mapped.size_ = length;
  const int watched = ::fcntl(fd_of(file.native()), F_DUPFD_CLOEXEC, 0);
  if (watched >= 0) {
    mapped.watched_ = File(watched);
    run_state.mapped_length = length;
    run_state.mapped_fd = watched;
  }
  // Read by its faults, a file not in the cache comes in a small piece at a
  // time, at a fraction of the disk's pace: it is read in turn first, or
  // meanwhile.
  const std::byte* const start = static_cast<const std::byte*>(data);
  const std::size_t ahead = std::min(length, read_ahead_budget());
  if (use == MappedUse::in_turn && watched >= 0 && ahead > kReadStep) {
    // The thread starts with every signal blocked, and keeps them so.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      mapped.reader_ = std::thread(read_ahead, watched, start, ahead, std::cref(mapped.stop_reading_));
    } catch (const std::system_error&) {
      // A system that refuses another thread leaves the pages to come in as
      // they are touched.
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return 0;
  }
  read_ahead(fd_of(file.native()), start, ahead, mapped.stop_reading_);
  return 0;
}

Error stream_info(Stream stream, FileInfo& info) { return describe(fd_of(standard_stream(stream)), info); }

unsigned usable_processors() {
#if DROMEL_HAVE_SCHED_GETAFFINITY
  // The processors this process may use, which a container or `taskset`
  // may make fewer than the machine has.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::vector<std::string> list_names(const std::string& argument) { return {argument}; }

std::string_view help_word() { return {}; }

std::string_view screen_word() { return "terminal"; }

unsigned console_code_page() { return 0; }

std::uint64_t random_bits() {
  std::uint64_t bits = 0;
  const File source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  std::size_t got = 0;
  if (source.is_open() &&
      read_fd(fd_of(source.native()), {reinterpret_cast<char*>(&bits), sizeof bits}, got) == 0 &&
      got == sizeof bits) {
    return bits;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) * 0x9e3779b97f4a7c15u ^ process_id();
}

}  // namespace os
