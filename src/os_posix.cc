// The OS layer on POSIX systems. Where Linux has a faster or safer call, the
// build's feature tests say so (DROMEL_HAVE_...), and each such call has a
// portable form beside it that macOS and the BSDs take, and that a build
// with DROMEL_PORTABLE takes everywhere.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if DROMEL_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

#include "os.h"

namespace os {

namespace {

// Failures of this layer's own, beside the errno values.
constexpr Error kLinkToNothing = -2;
constexpr Error kKeptChanging = -3;
constexpr Error kNotRegular = -4;
constexpr Error kMadeMeanwhile = -5;

}  // namespace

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
    default:
      return std::strerror(error);
  }
}
Error not_enough_memory() { return ENOMEM; }
Error is_a_folder() { return EISDIR; }

namespace {

int fd_of(NativeHandle handle) { return static_cast<int>(handle); }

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

Error open_fd(const char* path, int flags, File& file, mode_t mode = 0666) {
  if (const Error fault = injected_fault(FaultPoint::open)) return fault;
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  file = File(fd);
  if (journal_kept()) {
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      journal("create_unnamed\t" + journal_made(fd), path);
      return 0;
    }
#endif
    // Every creating open here is exclusive: a file made just now.
    if ((flags & O_CREAT) != 0) journal("create\t" + journal_made(fd), path);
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

}  // namespace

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

Error sync(const File& file) {
  if (const Error fault = injected_fault(FaultPoint::sync)) return fault;
  if (skipped(FaultPoint::sync)) return 0;
  const int fd = fd_of(file.native());
  bool synced = false;
#if DROMEL_HAVE_F_FULLFSYNC
  // On macOS fsync leaves the data in the drive's cache; only this asks the
  // drive to write it. Some file systems refuse it, and fsync is what is left.
  synced = ::fcntl(fd, F_FULLFSYNC) == 0;
#endif
  if (!synced && ::fsync(fd) != 0) return errno;
  if (journal_kept()) journal("sync\t" + std::to_string(journal_id(fd)));
  return 0;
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
  // The pages come in as the helpers that read them touch them, at once,
  // rather than all of them first on this thread.
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_of(file.native()), 0);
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

Error stream_info(Stream stream, FileInfo& info) { return describe(fd_of(standard_stream(stream)), info); }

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

// The signals that stop a run: every one whose default is to end the
// process and that comes from outside it, from a person (Ctrl-C, Ctrl-\, a
// closed terminal), another program (kill, a timer of a scheduler's) or a
// limit (a soft CPU limit). Left alone:
// - SIGPIPE and SIGXFSZ, ignored instead, so that a closed console or a
//   limit on file sizes is a failed write, reported as such (see
//   prepare_process); `dromel | head` goes on with its work;
// - SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS and SIGABRT, which say that
//   the process itself went wrong: no more of its code is run, and the
//   system's record of the fault (a core file) is kept. Like a kill -9,
//   such an end leaves the old file or the new one, and what the next run
//   clears away;
// - SIGBUS, which a mapping whose file was shortened raises (see
//   on_shortened_mapping);
// - SIGIO and SIGPWR except on Linux, where they end the process; elsewhere
//   they are ignored, or not there.
// A signal that the run was started with ignored (`nohup`, a background job
// of a shell without job control) or handled stays as it was.
template <typename Each>
void for_each_stop_signal(Each each) {
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                           SIGVTALRM, SIGPROF}) {
    each(number);
  }
#if defined(__linux__)
  for (const int number : {SIGIO, SIGPWR}) each(number);
#if defined(SIGSTKFLT)
  each(SIGSTKFLT);
#endif
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  // Those of them the C library leaves to programs.
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) each(number);
#endif
}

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
  // One stop at a time: the handler of one is not cut into by another.
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for_each_stop_signal([&](int number) { sigaddset(&action.sa_mask, number); });
  for_each_stop_signal([&](int number) {
    struct sigaction before;
    if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_DFL &&
        (before.sa_flags & SA_SIGINFO) == 0) {
      sigaction(number, &action, nullptr);
    }
  });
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
  for_each_stop_signal([&](int number) { sigaddset(&held, number); });
  ::pthread_sigmask(SIG_BLOCK, &held, &signals_before_held);
}

HeldStopSignals::~HeldStopSignals() { ::pthread_sigmask(SIG_SETMASK, &signals_before_held, nullptr); }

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

// The data file and its replacement.

namespace {

// Tries at a data file that other programs keep making and removing.
constexpr int kOpenAttempts = 100;
// The new file's pages are sent to the disk in steps of this many bytes as
// they are written, so that the sync at the end has little left to wait for.
constexpr std::uint64_t kWritebackStep = 8 << 20;

// Where this run's data file is and what the run has made beside it, in
// fixed buffers and flags, so that `abandon_run` can work from a handler.
struct RunFiles {
  char data_file[PATH_MAX];  // the data file's path, any symbolic link followed
  char folder[PATH_MAX];     // its folder, where the new file is made
  char pending[PATH_MAX];    // the new file's name until it takes the data file's
  char previous[PATH_MAX];   // the old file's second name until the new one is on disk
  dev_t created_device = 0;  // the data file this run made to lock it
  ino_t created_inode = 0;
  volatile std::sig_atomic_t created = 0, pending_made = 0, previous_made = 0, replaced = 0;
  bool missing = false;  // there was no data file when the run locked its folder
};
RunFiles run_files;

bool copy_text(std::string_view text, char (&buffer)[PATH_MAX]) {
  if (text.size() >= sizeof buffer) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return true;
}

// Removes a name, noted in the test build's journal.
Error unlink_noted(const char* path) {
  if (::unlink(path) != 0) return errno;
  if (journal_kept()) journal("unlink", path);
  return 0;
}

Error remove_name(const char* path) {
  if (const Error fault = injected_fault(FaultPoint::unlink)) return fault;
  return unlink_noted(path);
}

Error rename_noted(const char* from, const char* to) {
  if (::rename(from, to) != 0) return errno;
  if (journal_kept()) journal("rename", from, to);
  return 0;
}

// Where the data file named `name` is: the name itself, or the file its
// symbolic link names.
Error locate(const char* name, std::string& path) {
  path = name;
  struct stat status;
  if (::lstat(name, &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
  char resolved[PATH_MAX];
  if (::realpath(name, resolved) == nullptr) {
    const Error error = errno;
    // A link of /proc (/dev/stdout) to a pipe or a socket leads to a file
    // that no path names, and which is not a regular file.
    if (error == ENOENT && ::stat(name, &status) == 0 && !S_ISREG(status.st_mode)) return kNotRegular;
    return error == ENOENT ? kLinkToNothing : error;
  }
  path = resolved;
  return 0;
}

// Locks `fd` exclusively, waiting for another holder after calling
// `on_wait` once.
Error lock_exclusive(int fd, const std::function<void()>& on_wait, bool& told) {
  if (const Error fault = injected_fault(FaultPoint::lock)) return fault;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return errno;
  if (!told && on_wait) on_wait();
  told = true;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Error sync_folder(const char* path) {
  File folder;
  if (const Error error = open_fd(path, O_RDONLY | O_DIRECTORY, folder)) return error;
  if (const Error fault = injected_fault(FaultPoint::folder_sync)) return fault;
  if (skipped(FaultPoint::folder_sync)) return 0;
  if (::fsync(fd_of(folder.native())) != 0) return errno;
  if (journal_kept()) journal("folder_sync", path);
  return folder.close();
}

#if DROMEL_HAVE_O_TMPFILE && DROMEL_HAVE_PROC_SELF_FD_LINK
// An unnamed file is named through its entry in /proc, which a chroot or a
// small container may lack.
void proc_path(const File& file, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_of(file.native()));
}

bool can_name_unnamed(const File& file) {
  char path[32];
  proc_path(file, path);
  return ::access(path, F_OK) == 0;
}

Error name_unnamed(const File& file, const char* name) {
  if (const Error fault = injected_fault(FaultPoint::link)) return fault;
  char path[32];
  proc_path(file, path);
  if (::linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) return errno;
  if (journal_kept()) journal("link\t" + std::to_string(journal_id(fd_of(file.native()))), name);
  return 0;
}
#endif

// Makes the data file, empty, for the lock, and records it as this run's in
// the same step: a stop waits until then, so that a stopped run never leaves
// behind the file it made. EEXIST when another run made it first.
Error create_data_file(const char* path, File& file) {
  const HeldStopSignals held;
  if (const Error error = open_fd(path, O_RDONLY | O_CREAT | O_EXCL, file)) return error;
  struct stat made;
  if (::fstat(fd_of(file.native()), &made) != 0) return errno;
  run_files.created_device = made.st_dev;
  run_files.created_inode = made.st_ino;
  run_files.created = 1;
  return 0;
}

}  // namespace

void RunLock::release() {
  if (file_handle_ != kNoHandle) ::close(fd_of(file_handle_));
  if (handle_ != kNoHandle) ::close(fd_of(handle_));
  file_handle_ = kNoHandle;
  handle_ = kNoHandle;
}

namespace {

// Where the data file at `path` lives: its folder and its name there.
void split_path(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a failure to lock a folder says that its file system cannot lock
// folders (NFS, which locks only files open for writing, some FUSE file
// systems), rather than that the lock failed.
bool cannot_lock_folders(Error error) {
  return error == EBADF || error == EINVAL || error == ENOLCK || error == EOPNOTSUPP ||
         error == EISDIR || error == ENOSYS;
}

// The permission bits a file made now gets: those asked for, less the
// process's mask, which can only be read by setting it. The run has no
// other threads yet.
std::uint32_t new_file_mode() {
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return static_cast<std::uint32_t>(0666 & ~mask);
}

}  // namespace

// Runs exclude each other by a lock on the data file's folder, which is
// there whether the data file is or not, so that a first run need not make
// an empty data file only to lock it (which a kill -9 would leave behind).
// The folder is the one that holds the file itself, a symbolic link
// followed, and a lock is the folder's however it is named, so that runs
// through two names of one folder, or through links to one file, take
// turns. Where the data file is there, it is locked too, as runs of earlier
// versions lock it, so that they and this one take turns as well. A run of
// an earlier version that finds no data file makes one to lock; a run of
// this version that found none puts its new file in place only where there
// is still none (see NewFile::commit), so that neither loses the other's
// records: the later one fails instead.
//
// Where a folder cannot be locked (a file system that locks no folders,
// such as NFS, which locks only files open for writing, or some FUSE file
// systems), the run locks the data file alone, and a first run makes it, empty, to lock it,
// as earlier versions do; only there may a kill -9 leave an empty data file.
Error open_data_file(const char* name, DataFile& data, const std::function<void()>& on_wait) {
  RunFiles& files = run_files;
  bool told = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kOpenAttempts) return kKeptChanging;
    std::string path, folder_path, file_name;
    if (const Error error = locate(name, path)) return error;
    if (!copy_text(path, files.data_file)) return ENAMETOOLONG;
    split_path(path, folder_path, file_name);
    File folder;
    Error error = open_fd(folder_path.c_str(), O_RDONLY | O_DIRECTORY, folder);
    // A folder the user may not read could not be synced either, and no
    // run there could make its new file durable: refused at once.
    if (error != 0) return error;
    error = lock_exclusive(fd_of(folder.native()), on_wait, told);
    if (cannot_lock_folders(error)) folder.reset();
    if (error != 0 && folder.is_open()) return error;
    const bool folder_locked = folder.is_open();
    File file;
    bool created = false;
    // Read only: the file is read and locked here, and replaced as a whole,
    // so that nothing ever writes into it in place.
    // Not blocking, so that a pipe in the data file's place is refused
    // rather than waited on for a writer that never comes.
    error = open_fd(path.c_str(), O_RDONLY | O_NONBLOCK, file);
    const bool missing = error == ENOENT && folder_locked;
    if (error == ENOENT && !folder_locked) {
      error = create_data_file(path.c_str(), file);
      if (error == EEXIST) continue;  // another run made it just now
      created = error == 0;
    }
    if (error != 0 && !missing) return error;
    // A failure from here on takes away a data file made only for the lock.
    auto fail = [](Error failure) {
      abandon_run();
      return failure;
    };
    struct stat held = {};
    if (!missing) {
      if (::fstat(fd_of(file.native()), &held) != 0) return fail(errno);
      // A folder, a pipe or a device holds no records to replace.
      if (!S_ISREG(held.st_mode)) return fail(kNotRegular);
      const int flags = ::fcntl(fd_of(file.native()), F_GETFL);
      if (flags < 0 || ::fcntl(fd_of(file.native()), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
      if (const Error locking = lock_exclusive(fd_of(file.native()), on_wait, told)) return fail(locking);
    }
    // While this run waited, the run that held the lock may have put a new
    // file in place, or another program a link in the name's place; then
    // this lock guards a file that is no longer the data file.
    std::string path_now;
    if (locate(name, path_now) != 0 || path_now != path) continue;
    struct stat named;
    if (missing ? ::lstat(path.c_str(), &named) == 0 || errno != ENOENT
                : ::stat(name, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;
    }
    // Refused as an open for writing would refuse it, although it is only
    // ever replaced; a missing one as making it would be refused.
    if (::faccessat(AT_FDCWD, missing ? folder_path.c_str() : path.c_str(), W_OK, AT_EACCESS) != 0) {
      return fail(errno);
    }
    data.folder = std::move(folder_path);
    data.name = std::move(file_name);
    if (!copy_text(data.folder, files.folder)) return fail(ENAMETOOLONG);
    data.path = std::move(path);
    data.lock.release();
    data.lock.handle_ = folder.release();
    if (missing) {
      // Nothing to read; the new file gets what a file made here gets.
      data.file.reset();
      data.info = FileInfo{};
      data.info.regular = true;
      data.kept = {new_file_mode(), static_cast<std::uint32_t>(::geteuid()), 0};
    } else {
      // The lock stays with its own descriptor; the file is read through another.
      const int reading = ::fcntl(fd_of(file.native()), F_DUPFD_CLOEXEC, 0);
      if (reading < 0) return fail(errno);
      data.lock.file_handle_ = file.release();
      data.file = File(reading);
      data.info = info_of(held);
      data.kept = {static_cast<std::uint32_t>(held.st_mode & 07777), static_cast<std::uint32_t>(held.st_uid),
                   static_cast<std::uint32_t>(held.st_gid)};
    }
    data.created = created;
    data.missing = missing;
    files.missing = missing;
    return 0;
  }
}

void release(DataFile& data) {
  data.mapping.reset();
  data.file.reset();
  data.lock.release();
}

void remove_leftovers(const DataFile& data, const std::function<bool(std::string_view)>& is_leftover) {
  DIR* folder = ::opendir(data.folder.c_str());
  if (folder == nullptr) return;
  while (const dirent* entry = ::readdir(folder)) {
    if (is_leftover(entry->d_name) && injected_fault(FaultPoint::unlink) == 0 &&
        ::unlinkat(::dirfd(folder), entry->d_name, 0) == 0 && journal_kept()) {
      journal("unlink", data.folder + "/" + entry->d_name);
    }
  }
  ::closedir(folder);
}

namespace {

// Whether this run may remove a second name of the old data file: in a
// folder with the sticky bit, only if the run's user owns the file or the
// folder.
bool may_unname_old_file(const DataFile& data) {
  struct stat folder;
  if (::stat(run_files.folder, &folder) != 0) return false;
  const uid_t user = ::geteuid();
  return (folder.st_mode & S_ISVTX) == 0 || data.kept.owner == user || folder.st_uid == user;
}

}  // namespace

NewFile::~NewFile() {
  if (!committed_ && run_files.pending_made) (void)unlink_noted(run_files.pending);
  if (!committed_) run_files.pending_made = 0;
}

Error NewFile::create(const DataFile&, const std::string& pending, const std::string& previous) {
  RunFiles& files = run_files;
  if (!copy_text(pending, files.pending) || !copy_text(previous, files.previous)) return ENAMETOOLONG;
  Error error = EOPNOTSUPP;
#if DROMEL_HAVE_O_TMPFILE && DROMEL_HAVE_PROC_SELF_FD_LINK
  // An unnamed file vanishes by itself if the run is killed; a file system
  // without them, or a system without /proc to name one through, gets one
  // under the pending name.
  error = open_fd(files.folder, O_TMPFILE | O_WRONLY, file_, 0600);
  if (error == 0 && !can_name_unnamed(file_)) {
    file_.reset();
    error = EOPNOTSUPP;
  }
#endif
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    files.pending_made = 1;
    error = open_fd(files.pending, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, file_, 0600);
    if (error != 0) files.pending_made = 0;
  }
  if (error != 0) return error;
  // A run that opens the new data file as soon as it is in place waits
  // until this run is done with it.
  bool told = true;
  return lock_exclusive(fd_of(file_.native()), nullptr, told);
}

Error NewFile::write(std::span<const std::byte> bytes) {
  if (const Error error = write_all(file_, bytes)) return error;
  written_ += bytes.size();
#if DROMEL_HAVE_SYNC_FILE_RANGE
  // Start writing back what is there, so that the disk works while the rest
  // is made. Elsewhere the sync at the end does all of it.
  if (written_ - started_ >= kWritebackStep) {
    ::sync_file_range(fd_of(file_.native()), static_cast<off_t>(started_),
                      static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
#endif
  return 0;
}

Error NewFile::commit(DataFile& data, CommitStep& step) {
  RunFiles& files = run_files;
  const int fd = fd_of(file_.native());
  // Nothing of the old file is read from here on. Its mapping is given back
  // before the sync, while the disk is still busy with the new file.
  data.mapping.reset();
  data.file.reset();
  step = CommitStep::owner;
  struct stat made;
  if (::fstat(fd, &made) != 0) return errno;
  // Where there was no data file, the new one is as a file made here is.
  if (!files.missing && (made.st_uid != data.kept.owner || made.st_gid != data.kept.group)) {
    Error error = injected_fault(FaultPoint::chown);
    if (error == 0 && ::fchown(fd, data.kept.owner, data.kept.group) != 0) error = errno;
    if (error == 0 && journal_kept()) {
      journal("chown\t" + std::to_string(made.st_ino) + "\t" + std::to_string(data.kept.owner) + "\t" +
              std::to_string(data.kept.group));
    }
    // Only the superuser may give a file away; anyone may set a group they
    // belong to, which a folder's set-group-ID bit may have changed. Where
    // neither may be done, the new file is the user's own.
    if (error == EPERM || error == EINVAL) {
      error = 0;
      if (made.st_gid != data.kept.group && ::fchown(fd, static_cast<uid_t>(-1), data.kept.group) == 0 &&
          journal_kept()) {
        journal("chown\t" + std::to_string(made.st_ino) + "\t" + std::to_string(made.st_uid) + "\t" +
                std::to_string(data.kept.group));
      }
    }
    if (error != 0) return error;
  }
  // After the owner, whose change clears the set-ID bits.
  step = CommitStep::mode;
  if (const Error fault = injected_fault(FaultPoint::chmod)) return fault;
  if (::fchmod(fd, static_cast<mode_t>(data.kept.mode)) != 0) return errno;
  if (journal_kept()) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(data.kept.mode));
    journal("chmod\t" + std::to_string(made.st_ino) + "\t" + mode);
  }
  step = CommitStep::sync;
  if (const Error error = sync(file_)) return error;
#if DROMEL_HAVE_O_TMPFILE && DROMEL_HAVE_PROC_SELF_FD_LINK
  if (!files.pending_made) {
    step = CommitStep::name;
    files.pending_made = 1;
    if (const Error error = name_unnamed(file_, files.pending)) {
      files.pending_made = 0;
      return error;
    }
  }
#endif
  // From the second name to the synced folder, a stop waits: it finds the
  // old file in place or the new one on disk, never the step between.
  const HeldStopSignals held;
  step = CommitStep::replace;
  if (files.missing) {
    // There was no data file: the new one takes the name only where there
    // is still none, as a run of an earlier version may have made one to
    // lock it meanwhile, and its records are not to be replaced unseen.
    if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
    if (::link(files.pending, files.data_file) != 0) return errno == EEXIST ? kMadeMeanwhile : errno;
    if (journal_kept()) journal("link_name", files.pending, files.data_file);
    files.pending_made = remove_name(files.pending) != 0;
  } else {
    // The old file keeps a second name until the new one's is on disk, so
    // that a failure up to then can still put it back: only where this run
    // may remove that name again, so that a failure leaves the folder as it
    // was. A folder with the sticky bit (mode 1777, as /tmp) lets a user
    // remove only the names of files that user owns, unless the folder is
    // that user's; another user's run there could name the old file but
    // not unname it. (The superuser may, but is not told apart here: in
    // such a folder the old file of another user gets no second name.)
    if (may_unname_old_file(data)) {
      files.previous_made = injected_fault(FaultPoint::link) == 0 && ::link(files.data_file, files.previous) == 0;
      if (files.previous_made && journal_kept()) journal("link_name", files.data_file, files.previous);
    }
    if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
    if (const Error error = rename_noted(files.pending, files.data_file)) return error;
    files.pending_made = 0;
  }
  step = CommitStep::folder_sync;
  if (const Error error = sync_folder(files.folder)) {
    // Put the old file back, or take the new name away where there was
    // none; where that cannot be done, the new one stays.
    if (files.missing ? unlink_noted(files.data_file) == 0
                      : files.previous_made && rename_noted(files.previous, files.data_file) == 0) {
      files.previous_made = 0;
      return error;
    }
  }
  files.replaced = 1;
  files.created = 0;
  committed_ = true;
  // The next run clears a second name that cannot be removed now.
  if (files.previous_made) (void)remove_name(files.previous);
  files.previous_made = 0;
  // Done with it: runs waiting for the new file may have it.
  file_.reset();
  return 0;
}

bool abandon_run() {
  RunFiles& files = run_files;
  if (files.replaced) return false;
  // (The test build's journal is kept only of runs that are not stopped.)
  if (files.pending_made) (void)unlink_noted(files.pending);
  if (files.previous_made) (void)unlink_noted(files.previous);
  files.pending_made = 0;
  files.previous_made = 0;
  struct stat named;
  if (files.created && ::stat(files.data_file, &named) == 0 && named.st_dev == files.created_device &&
      named.st_ino == files.created_inode && named.st_size == 0) {
    (void)unlink_noted(files.data_file);
  }
  files.created = 0;
  return true;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::vector<std::string> list_names(const std::string& argument) { return {argument}; }

std::string_view help_word() { return {}; }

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
