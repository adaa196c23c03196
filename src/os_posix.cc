// The OS layer on POSIX systems. Where Linux has a faster or safer call, the
// build's feature tests say so (DROMEL_HAVE_...), and each such call has a
// portable form beside it that macOS and the BSDs take, and that a build
// with DROMEL_PORTABLE takes everywhere.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if DROMEL_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "os.h"

namespace os {

std::string reason(Error error) { return std::strerror(error); }
Error not_enough_memory() { return ENOMEM; }
Error is_a_folder() { return EISDIR; }

namespace {

int fd_of(NativeHandle handle) { return static_cast<int>(handle); }

Error open_fd(const char* path, int flags, File& file, mode_t mode = 0666) {
  if (const Error fault = injected_fault(FaultPoint::open)) return fault;
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  file = File(fd);
  return 0;
}

// Writes all of `bytes` to `fd`, going on after an interruption.
Error write_fd(int fd, const void* data, std::size_t size, bool counted) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    if (counted) {
      if (const Error fault = injected_fault(FaultPoint::write)) return fault;
    }
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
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

}  // namespace

void File::reset() {
  if (handle_ != kNoHandle) ::close(fd_of(handle_));
  handle_ = kNoHandle;
}

Error File::close() {
  const NativeHandle handle = std::exchange(handle_, kNoHandle);
  return (handle != kNoHandle && ::close(fd_of(handle)) != 0) ? errno : 0;
}

Error file_info(const File& file, FileInfo& info) {
  struct stat status;
  if (::fstat(fd_of(file.native()), &status) != 0) return errno;
  info.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  info.size = static_cast<std::uint64_t>(status.st_size);
  info.regular = S_ISREG(status.st_mode);
  info.folder = S_ISDIR(status.st_mode);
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

Error write_all(const File& file, std::span<const std::byte> bytes) {
  return write_fd(fd_of(file.native()), bytes.data(), bytes.size(), true);
}

Error sync(const File& file) {
  if (const Error fault = injected_fault(FaultPoint::sync)) return fault;
  const int fd = fd_of(file.native());
#if DROMEL_HAVE_F_FULLFSYNC
  // On macOS fsync leaves the data in the drive's cache; only this asks the
  // drive to write it. Some file systems refuse it, and fsync is what is left.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

void MappedFile::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Error map_file(const File& file, std::size_t length, MappedFile& mapped) {
  if (const Error fault = injected_fault(FaultPoint::read)) return fault;
  mapped.reset();
  if (length == 0) return 0;
#if DROMEL_HAVE_MAP_POPULATE
  // Loaded in one go, so that the sort does not stop at each page it touches.
  constexpr int kFlags = MAP_PRIVATE | MAP_POPULATE;
#else
  constexpr int kFlags = MAP_PRIVATE;
#endif
  void* data = ::mmap(nullptr, length, PROT_READ, kFlags, fd_of(file.native()), 0);
  if (data == MAP_FAILED) return errno;
  mapped.data_ = data;
  mapped.size_ = length;
  return 0;
}

NativeHandle standard_stream(Stream stream) {
  switch (stream) {
    case Stream::input:
      return STDIN_FILENO;
    case Stream::output:
      return STDOUT_FILENO;
    case Stream::error:
      break;
  }
  return STDERR_FILENO;
}

Error console_read(NativeHandle stream, std::span<char> buffer, std::size_t& got) {
  return read_fd(fd_of(stream), buffer, got);
}

Error console_write(NativeHandle stream, std::string_view bytes, bool) {
  return write_fd(fd_of(stream), bytes.data(), bytes.size(), false);
}

bool is_terminal(NativeHandle stream) { return ::isatty(fd_of(stream)) == 1; }

void clear_screen(NativeHandle stream) { (void)console_write(stream, "\x1b[2J\x1b[H"); }

Error prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one that is closed. Standard input
    // is held open for writing only, so that reading it fails as reading a
    // closed one does, instead of finding an empty list.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDWR);
    if (null < 0) return errno;
    if (null != fd) {
      ::close(null);
      return EBADF;
    }
  }
  // A closed console must not stop the work on the data file half-way, nor
  // a limit on file sizes: each is a failed write, reported as such.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  return 0;
}

namespace {

StopHandler stop_handler = nullptr;
void (*shortened_handler)() = nullptr;

extern "C" void on_stop_signal(int number) { stop_handler(128 + number); }
extern "C" void on_bus_error(int) { shortened_handler(); }

void handle(int number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

}  // namespace

void on_stop(StopHandler handler) {
  stop_handler = handler;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) handle(number, on_stop_signal);
}

void on_shortened_mapping(void (*handler)()) {
  shortened_handler = handler;
  handle(SIGBUS, on_bus_error);
}

void exit_now(int status) { ::_exit(status); }

void write_error_now(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

namespace {
sigset_t signals_before_held;
}  // namespace

HeldStopSignals::HeldStopSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, number);
  ::sigprocmask(SIG_BLOCK, &held, &signals_before_held);
}

HeldStopSignals::~HeldStopSignals() { ::sigprocmask(SIG_SETMASK, &signals_before_held, nullptr); }

std::uint64_t random_bits() {
  try {
    std::random_device source;
    return static_cast<std::uint64_t>(source()) << 32 ^ source();
  } catch (...) {
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return (static_cast<std::uint64_t>(now) ^ static_cast<std::uint64_t>(::getpid()) << 40) *
         0x9e3779b97f4a7c15u;
}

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

// The calls the data file's code still makes itself.
Error open_file(const char* path, int flags, File& file, mode_t mode) {
  return open_fd(path, flags, file, mode);
}

Error file_status(const File& file, struct stat& status) {
  return ::fstat(fd_of(file.native()), &status) == 0 ? 0 : errno;
}

Error rename_file(const char* from, const char* to) {
  if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
  return ::rename(from, to) == 0 ? 0 : errno;
}

Error check_writable(const char* path) {
  return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

Error link_status(const char* path, struct stat& status) {
  return ::lstat(path, &status) == 0 ? 0 : errno;
}

Error resolve_path(const char* path, std::string& resolved) {
  char buffer[PATH_MAX];
  if (::realpath(path, buffer) == nullptr) return errno;
  resolved = buffer;
  return 0;
}

Error change_owner(const File& file, uid_t owner, gid_t group) {
  return ::fchown(fd_of(file.native()), owner, group) == 0 ? 0 : errno;
}

Error change_mode(const File& file, mode_t mode) {
  return ::fchmod(fd_of(file.native()), mode) == 0 ? 0 : errno;
}

#if DROMEL_HAVE_PROC_SELF_FD_LINK
namespace {

// The name under /proc through which a descriptor's file can be linked.
void descriptor_path(const File& file, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(file.native()));
}

}  // namespace
#endif

bool can_name_unnamed(const File& file) {
#if DROMEL_HAVE_PROC_SELF_FD_LINK
  char path[32], target[8];
  descriptor_path(file, path);
  return ::readlink(path, target, sizeof target) >= 0;
#else
  (void)file;
  return false;
#endif
}

Error name_unnamed(const File& file, const char* name) {
#if DROMEL_HAVE_PROC_SELF_FD_LINK
  char path[32];
  descriptor_path(file, path);
  return ::linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
#else
  (void)file;
  (void)name;
  return ENOTSUP;
#endif
}

}  // namespace os
