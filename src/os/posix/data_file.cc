// The POSIX layer's data file: its lock between runs, its replacement by a
// new file written beside it, and the rollback of a run that fails or is
// stopped. dromel-dump, which only reads, links none of it.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>
#include <algorithm>

#include "os/data_file.h"
#include "os/posix/posix.h"
#include "os/posix/run_state.h"

#if DROMEL_HAVE_ABSTRACT_SOCKET
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#endif
#include "os/process.h"

namespace os {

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

// The data file and its replacement.

namespace {

// Tries at a data file that other programs keep making and removing.
constexpr int kOpenAttempts = 100;
// The new file's pages are sent to the disk in steps of this many bytes as
// they are written, so that the sync at the end has little left to wait for.
constexpr std::uint64_t kWritebackStep = 8 << 20;

// Every step in the data file's folder goes through the descriptor of the
// folder the run locked and read, by the names there, never by a path:
// the run's new file goes into that folder, wherever it is by then, even if
// it was renamed meanwhile and another made at its path (through which
// another run may be at work on a data file of its own). What the run has
// made there is in the process-wide run_state (run_state.h).

template <std::size_t N>
bool copy_text(std::string_view text, char (&buffer)[N]) {
  if (text.size() >= sizeof buffer) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return true;
}

// The path of `name` in the data file's folder, as the test build's
// journal notes it.
std::string noted(const char* name) { return std::string(run_state.folder) + "/" + name; }

// Removes a name in the data file's folder, noted in the test build's
// journal.
Error unlink_noted(const char* name) {
  if (::unlinkat(run_state.folder_fd, name, 0) != 0) return errno;
  if (journal_kept()) journal("unlink", noted(name));
  return 0;
}

Error remove_name(const char* name) {
  if (const Error fault = injected_fault(FaultPoint::unlink)) return fault;
  return unlink_noted(name);
}

Error rename_noted(const char* from, const char* to) {
  if (::renameat(run_state.folder_fd, from, run_state.folder_fd, to) != 0) return errno;
  if (journal_kept()) journal("rename", noted(from), noted(to));
  return 0;
}

// Whether `name` in the data file's folder holds the file `id`, itself and
// not through a symbolic link: 0 if it does, kRemovedMeanwhile where it
// holds nothing, kReplacedMeanwhile where it holds another file.
Error look_for(const char* name, const FileId& id) {
  struct stat named;
  if (::fstatat(run_state.folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kRemovedMeanwhile : errno;
  }
  return info_of(named).id == id ? 0 : kReplacedMeanwhile;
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

// Makes the names of the data file's folder durable.
Error sync_folder() {
  if (const Error fault = injected_fault(FaultPoint::folder_sync)) return fault;
  if (skipped(FaultPoint::folder_sync)) return 0;
  if (::fsync(run_state.folder_fd) != 0) return errno;
  if (journal_kept()) journal("folder_sync", run_state.folder);
  return 0;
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
  if (::linkat(AT_FDCWD, path, run_state.folder_fd, name, AT_SYMLINK_FOLLOW) != 0) return errno;
  if (journal_kept()) journal("link\t" + std::to_string(journal_id(fd_of(file.native()))), noted(name));
  return 0;
}
#endif

// Makes the data file `name` in the folder open as `folder`, empty, for the
// lock, and records it as this run's in the same step: a stop waits until
// then, so that a stopped run never leaves behind the file it made. EEXIST
// when another run made it first.
Error create_data_file(int folder, const char* name, const std::string& path, File& file) {
  const HeldStopSignals held;
  if (const Error error = open_in(folder, name, path, O_RDONLY | O_CREAT | O_EXCL, file)) return error;
  struct stat made;
  if (::fstat(fd_of(file.native()), &made) != 0) return errno;
  run_state.created_device = made.st_dev;
  run_state.created_inode = made.st_ino;
  run_state.created = 1;
  return 0;
}

// Gives up the run's locks and its folder, closing the descriptors they are
// held by.
#if DROMEL_HAVE_ABSTRACT_SOCKET
// A name in Linux's abstract namespace of sockets: no file, and freed by the
// system when the process that bound it ends, however it ends.
socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  name.copy(address.sun_path + 1, length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// Says that the run of this process is at work, for as long as it lives, by
// a name of its files' tail, which neither a killed run nor a process that
// has a killed run's number keeps.
void announce_run(std::string_view tail) {
  static int presence = -1;
  if (presence >= 0) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address;
  const socklen_t length = abstract_address(std::string("dromel-run~").append(tail), address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return;
  }
  presence = fd;
}

// Whether the run whose files have `tail` says it is at work: its name can
// be reached. (Asked by reaching it, not by taking the name, so that runs
// that ask at once about one tail do not answer each other.)
bool run_present(std::string_view tail) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = abstract_address(std::string("dromel-run~").append(tail), address);
  const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(fd);
  return reached;
}

// A lock that every view of the data file's folder sees, beside the
// folder's own: a FUSE view (bindfs) keeps the folder's lock to itself, so
// that runs through it and runs through the folder itself would not take
// turns. The lock is a name of the folder's file number, which every view
// shows, and the data file's name: one run at a time may bind it, and the
// system frees it when that run ends, however it ends. (A folder elsewhere
// of the same number shares it, at the cost of a wait.) A run that finds
// it taken looks again every few milliseconds, saying once that it waits.
// Where no such lock can be made, the folder's stands alone.
void take_shared_lock(int folder, const std::string& name, File& lock, const std::function<void()>& on_wait,
                      bool& told) {
  struct stat status;
  if (::fstat(folder, &status) != 0) return;
  File held(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd_of(held.native()) < 0) {
    (void)held.release();
    return;
  }
  sockaddr_un address;
  const socklen_t length =
      abstract_address("dromel-lock~" + std::to_string(status.st_ino) + "~" + name, address);
  while (::bind(fd_of(held.native()), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EADDRINUSE) return;
    if (!told && on_wait) on_wait();
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  lock = std::move(held);
}
#endif

void close_locks() {
  const int folder = run_state.folder_fd, file_lock = run_state.file_lock, shared = run_state.shared_lock;
  run_state.shared_lock = -1;
  if (shared >= 0) ::close(shared);
  run_state.folder_lock = -1;
  run_state.file_lock = -1;
  run_state.folder_fd = -1;
  if (file_lock >= 0) ::close(file_lock);
  if (folder >= 0) ::close(folder);
}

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
Error open_data_file(const char* name, DataFile& data, const std::function<void()>& on_wait, OpenStep& step) {
  RunState& files = run_state;
  step = OpenStep::open;
  // The process's stops know one data file.
  if (files.open) return EBUSY;
  bool told = false;
  for (int attempt = 0;; ++attempt) {
    step = OpenStep::refused;
    if (attempt == kOpenAttempts) return kKeptChanging;
    std::string path, folder_path, file_name;
    if (const Error error = locate(name, path)) {
      if (error != kNotRegular && error != kLinkToNothing) step = OpenStep::open;
      return error;
    }
    step = OpenStep::open;
    if (!copy_text(path, files.data_file)) return ENAMETOOLONG;
    split_path(path, folder_path, file_name);
    File folder;
    step = OpenStep::folder;
    Error error = open_fd(folder_path.c_str(), O_RDONLY | O_DIRECTORY, folder);
    // A folder the user may not read could not be synced either, and no
    // run there could make its new file durable: refused at once.
    if (error != 0) return error;
    const int folder_fd = fd_of(folder.native());
    step = OpenStep::lock;
    error = lock_exclusive(folder_fd, on_wait, told);
    // Where the folder cannot be locked it is kept open all the same: the
    // file is read and replaced through it.
    const bool folder_locked = error == 0;
    if (error != 0 && !cannot_lock_folders(error)) return error;
    File shared_lock;
#if DROMEL_HAVE_ABSTRACT_SOCKET
    take_shared_lock(folder_fd, file_name, shared_lock, on_wait, told);
#endif
    step = OpenStep::open;
    File file;
    bool created = false;
    // Read only: the file is read and locked here, and replaced as a whole,
    // so that nothing ever writes into it in place.
    // Not blocking, so that a pipe in the data file's place is refused
    // rather than waited on for a writer that never comes.
    error = open_in(folder_fd, file_name.c_str(), path, O_RDONLY | O_NONBLOCK, file);
    const bool missing = error == ENOENT && folder_locked;
    if (error == ENOENT && !folder_locked) {
      error = create_data_file(folder_fd, file_name.c_str(), path, file);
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
      if (!S_ISREG(held.st_mode)) {
        step = OpenStep::refused;
        return fail(kNotRegular);
      }
      const int flags = ::fcntl(fd_of(file.native()), F_GETFL);
      if (flags < 0 || ::fcntl(fd_of(file.native()), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
      step = OpenStep::lock;
      if (const Error locking = lock_exclusive(fd_of(file.native()), on_wait, told)) return fail(locking);
      step = OpenStep::open;
    }
    // While this run waited, the run that held the lock may have put a new
    // file in place, or another program a link in the name's place; then
    // this lock guards a file that is no longer the data file.
    std::string path_now;
    if (locate(name, path_now) != 0 || path_now != path) continue;
    struct stat named;
    if (missing ? ::fstatat(folder_fd, file_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT
                : ::stat(name, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;
    }
    // Refused as an open for writing would refuse it, although it is only
    // ever replaced; a missing one as making it would be refused.
    if (::faccessat(folder_fd, missing ? "." : file_name.c_str(), W_OK, AT_EACCESS) != 0) {
      return fail(errno);
    }
    if (!copy_text(folder_path, files.folder) || !copy_text(file_name, files.name)) {
      return fail(ENAMETOOLONG);
    }
    close_locks();
    files.folder_fd = fd_of(folder.release());
    if (folder_locked) files.folder_lock = files.folder_fd;
    if (shared_lock.is_open()) files.shared_lock = fd_of(shared_lock.release());
    if (missing) {
      // Nothing to read; the new file gets what a file made here gets.
      data.file.reset();
      data.info = FileInfo{};
      data.info.regular = true;
      data.kept_ = {new_file_mode(), static_cast<std::uint32_t>(::geteuid()), 0};
    } else {
      // The lock stays with its own descriptor; the file is read through another.
      const int reading = ::fcntl(fd_of(file.native()), F_DUPFD_CLOEXEC, 0);
      if (reading < 0) return fail(errno);
      files.file_lock = fd_of(file.release());
      data.file = File(reading);
      data.info = info_of(held);
      data.kept_ = {static_cast<std::uint32_t>(held.st_mode & 07777), static_cast<std::uint32_t>(held.st_uid),
                   static_cast<std::uint32_t>(held.st_gid)};
    }
    data.created_ = created;
    files.missing = missing;
    files.replaced = 0;
    data.open_ = true;
    files.open = 1;
    return 0;
  }
}

void release(DataFile& data) {
  data.mapping.reset();
  data.file.reset();
  if (!data.open_) return;
  close_locks();
  data.open_ = false;
  run_state.open = 0;
}

namespace {


// Whether the leftover `name` in the data file's folder, open as `folder`,
// is a file of a run still at work beside this one, through a view of the
// folder whose lock this run does not see (a FUSE view, such as bindfs,
// keeps its locks to itself). A run locks its new file while it writes it
// and its old file until it is replaced, so a lock held on it says so,
// unless it is this run's own data file (`data_file`), whose lock this run
// holds; where the lock is another view's, the run says so itself, on
// Linux (announce_run), from before it makes its first file.
bool made_by_a_live_run(int folder, const char* name, std::string_view data_name, const FileId& data_file) {
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  const bool known = ::fstat(fd, &status) == 0;
  const bool ours = known && info_of(status).id == data_file;
  const bool locked = known && !ours && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (locked) return true;
#if DROMEL_HAVE_ABSTRACT_SOCKET
  return known && !ours && run_present(leftover_tail(name, data_name));
#else
  (void)data_name;
  return false;
#endif
}

}  // namespace

DataFile::~DataFile() { release(*this); }

void remove_leftovers(const DataFile& data, std::span<const FileId> kept) {
  const int listed = ::openat(run_state.folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* folder = ::fdopendir(listed);
  if (folder == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    if (!is_leftover_name(entry->d_name, run_state.name)) continue;
    const std::string path = std::string(run_state.folder) + "/" + entry->d_name;
    if (names_one_of(path, kept)) continue;
    if (made_by_a_live_run(listed, entry->d_name, run_state.name, data.info.id)) continue;
    if (injected_fault(FaultPoint::unlink) == 0 && ::unlinkat(::dirfd(folder), entry->d_name, 0) == 0 &&
        journal_kept()) {
      journal("unlink", path);
    }
  }
  ::closedir(folder);
}

namespace {

// Whether this run may remove a second name of the old data file, whose
// owner is `owner`: in a folder with the sticky bit, only if the run's user
// owns the file or the folder.
bool may_unname_old_file(std::uint32_t owner) {
  struct stat folder;
  if (::fstat(run_state.folder_fd, &folder) != 0) return false;
  const uid_t user = ::geteuid();
  return (folder.st_mode & S_ISVTX) == 0 || owner == user || folder.st_uid == user;
}

}  // namespace

NewFile::~NewFile() {
  if (!committed_ && run_state.pending_made) (void)unlink_noted(run_state.pending);
  if (!committed_) run_state.pending_made = 0;
}

Error NewFile::create(const DataFile&, bool backup) {
  RunState& files = run_state;
  if (!copy_text(run_file_name(files.name, RunFileName::pending), files.pending) ||
      !copy_text(run_file_name(files.name, RunFileName::previous), files.previous) ||
      !copy_text(backup_name(files.name), files.backup) ||
      !copy_text(run_file_name(files.name, RunFileName::backup), files.backup_kept)) {
    return ENAMETOOLONG;
  }
  // A first run replaces no file.
  backup_ = backup && !files.missing && !files.created;
#if DROMEL_HAVE_ABSTRACT_SOCKET
  announce_run(leftover_tail(files.pending, files.name));
#endif
  Error error = EOPNOTSUPP;
#if DROMEL_HAVE_O_TMPFILE && DROMEL_HAVE_PROC_SELF_FD_LINK
  // An unnamed file vanishes by itself if the run is killed; a file system
  // without them, or a system without /proc to name one through, gets one
  // under the pending name.
  error = open_in(files.folder_fd, ".", files.folder, O_TMPFILE | O_WRONLY, file_, 0600);
  if (error == 0 && !can_name_unnamed(file_)) {
    file_.reset();
    error = EOPNOTSUPP;
  }
#endif
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    files.pending_made = 1;
    error = open_in(files.folder_fd, files.pending, noted(files.pending), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                    file_, 0600);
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

namespace {

// Gives the new file, made as `made`, the old file's owner and group. Only
// the superuser may give a file away; anyone may set a group they belong
// to, which a folder's set-group-ID bit may have changed. Where neither may
// be done, the new file is the user's own.
Error keep_owner(int fd, const struct stat& made, const KeptAttributes& kept) {
  if (made.st_uid == kept.owner && made.st_gid == kept.group) return 0;
  Error error = injected_fault(FaultPoint::chown);
  if (error == 0 && ::fchown(fd, kept.owner, kept.group) != 0) error = errno;
  if (error == 0 && journal_kept()) {
    journal("chown\t" + std::to_string(made.st_ino) + "\t" + std::to_string(kept.owner) + "\t" +
            std::to_string(kept.group));
  }
  if (error == EPERM || error == EINVAL) {
    error = 0;
    if (made.st_gid != kept.group && ::fchown(fd, static_cast<uid_t>(-1), kept.group) == 0 &&
        journal_kept()) {
      journal("chown\t" + std::to_string(made.st_ino) + "\t" + std::to_string(made.st_uid) + "\t" +
              std::to_string(kept.group));
    }
  }
  return error;
}

// Gives the new file, made as `made`, the old file's permission bits.
Error keep_mode(int fd, const struct stat& made, const KeptAttributes& kept) {
  if (const Error fault = injected_fault(FaultPoint::chmod)) return fault;
  if (::fchmod(fd, static_cast<mode_t>(kept.mode)) != 0) return errno;
  if (journal_kept()) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(kept.mode));
    journal("chmod\t" + std::to_string(made.st_ino) + "\t" + mode);
  }
  return 0;
}

// Whether the file the run read is as it was read: another program that
// appended to it or wrote into it meanwhile (`cat MORE >> DROMEL.DAT`)
// wrote records that the new file does not hold. Seen through the run's
// own descriptor of it, whatever its name holds now.
Error check_unchanged(int held, const FileInfo& read) {
  struct stat now;
  if (::fstat(held, &now) != 0) return errno;
  return same_file_unchanged(read, info_of(now)) ? 0 : kChangedWhileRead;
}

#if DROMEL_HAVE_RENAME_EXCHANGE
// Whether the file system cannot exchange two names in one step.
bool cannot_exchange(Error error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Puts the new file in the data file's place and what held that place under
// the pending name, in one step, and sees whether what came out is the file
// the run read (`read`); if not, another program put a file in its place
// meanwhile (a backup restored by `mv`), and the exchange is undone, so
// that the file is kept where it was put. Seen after the step rather than
// before it, no moment is left between the look and the replacement.
// `exchanged` says whether the names were exchanged; false with no error
// where the file system cannot.
Error exchange_with_the_data_file(RunState& files, const FileId& read, bool& exchanged) {
  exchanged = false;
  const int folder = files.folder_fd;
  if (::renameat2(folder, files.pending, folder, files.name, RENAME_EXCHANGE) != 0) {
    // ENOENT: the data file's name holds nothing now; another program
    // removed or moved the file.
    return cannot_exchange(errno) ? 0 : errno == ENOENT ? kRemovedMeanwhile : errno;
  }
  if (journal_kept()) journal("exchange", noted(files.pending), noted(files.name));
  if (const Error found = look_for(files.pending, read)) {
    if (::renameat2(folder, files.pending, folder, files.name, RENAME_EXCHANGE) == 0) {
      if (journal_kept()) journal("exchange", noted(files.pending), noted(files.name));
    } else {
      // The other program's file stays where the exchange put it; nothing
      // of this run removes it.
      files.pending_made = 0;
    }
    return found;
  }
  files.old_at_pending = 1;
  files.pending_made = 0;
  exchanged = true;
  return 0;
}
#endif

// Copies the old file, open as `held` and read as `read`, to the previous
// name, on disk, with the permission bits `mode`: the old file under a
// second name, where it can have no second name of its own.
Error copy_old_file(RunState& files, int held, const FileInfo& read, std::uint32_t mode) {
  File copy;
  files.previous_made = 1;
  if (const Error error = open_in(files.folder_fd, files.previous, noted(files.previous),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, copy, 0600)) {
    files.previous_made = 0;
    return error;
  }
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t at = 0; at < read.size;) {
    const ssize_t got = ::pread(held, buffer.data(), std::min<std::uint64_t>(buffer.size(), read.size - at),
                                static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0 ? kChangedWhileRead : errno;
    if (const Error error = write_fd(fd_of(copy.native()), buffer.data(), static_cast<std::size_t>(got), true)) {
      return error;
    }
    at += static_cast<std::uint64_t>(got);
  }
  if (::fchmod(fd_of(copy.native()), static_cast<mode_t>(mode)) != 0) return errno;
  if (const Error error = sync(copy)) return error;
  return copy.close();
}

// Gives the old file, under `old_name` since the new one took its place,
// the backup's name. The backup before it keeps a second name until that is
// on disk, so that a failure can put it back, where the file system has
// links.
Error keep_backup(RunState& files, const char* old_name) {
  if (injected_fault(FaultPoint::link) == 0 &&
      ::linkat(files.folder_fd, files.backup, files.folder_fd, files.backup_kept, 0) == 0) {
    files.backup_kept_made = 1;
    if (journal_kept()) journal("link_name", noted(files.backup), noted(files.backup_kept));
  }
  if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
  if (const Error error = rename_noted(old_name, files.backup)) return error;
  files.backup_made = 1;
  return 0;
}

// Puts the old file back in the data file's place and the backup before it
// back in the backup's, after a failure once the new file has taken the
// name: true when that is done.
bool put_back(RunState& files) {
  const bool backup_replaced = files.backup_made;
  bool undone = false;
  if (files.backup_made) {
    undone = rename_noted(files.backup, files.name) == 0;
    if (undone) files.backup_made = 0;
  } else if (files.old_at_pending) {
    // The new file's name goes with the rename; its descriptor is open.
    undone = rename_noted(files.pending, files.name) == 0;
    if (undone) files.old_at_pending = 0;
  } else if (files.previous_made) {
    undone = rename_noted(files.previous, files.name) == 0;
    if (undone) files.previous_made = 0;
  }
  if (undone && files.backup_kept_made) {
    // The backup before gets its name back, or only loses its second one
    // where it kept its name; where that fails, no step of this run
    // removes it.
    (void)(backup_replaced ? rename_noted(files.backup_kept, files.backup) : unlink_noted(files.backup_kept));
    files.backup_kept_made = 0;
  }
  return undone;
}

// Puts the new file, under its pending name, in the place of the data file
// the run read (`read`, open as `held`, owned by `old_owner`). Only while
// the name still holds that file, as read: a file another program put in
// its place, or that it wrote to, is kept, and the run fails.
Error take_the_data_file_name(RunState& files, int held, const FileInfo& read, std::uint32_t old_owner,
                              std::uint32_t old_mode, bool backup) {
  if (files.missing) {
    // There was no data file: the new one takes the name only where there
    // is still none, as a run of an earlier version may have made one to
    // lock it meanwhile, and its records are not to be replaced unseen.
    if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
    if (::linkat(files.folder_fd, files.pending, files.folder_fd, files.name, 0) != 0) {
      return errno == EEXIST ? kMadeMeanwhile : errno;
    }
    if (journal_kept()) journal("link_name", noted(files.pending), noted(files.name));
    files.pending_made = remove_name(files.pending) != 0;
    return 0;
  }
  if (const Error error = check_unchanged(held, read)) return error;
  if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
#if DROMEL_HAVE_RENAME_EXCHANGE
  bool exchanged = false;
  if (const Error error = exchange_with_the_data_file(files, read.id, exchanged)) return error;
  if (exchanged) return 0;
#endif
  // Where names cannot be exchanged, the name is looked at just before the
  // new file takes it: another program that puts a file in its place
  // between the look and the rename, one call later, still loses that file.
  //
  // The old file keeps a second name until the new one's is on disk, so
  // that a failure up to then can still put it back: only where this run
  // may remove that name again, so that a failure leaves the folder as it
  // was. A folder with the sticky bit (mode 1777, as /tmp) lets a user
  // remove only the names of files that user owns, unless the folder is
  // that user's; another user's run there could name the old file but not
  // unname it. (The superuser may, but is not told apart here: in such a
  // folder the old file of another user gets no second name.) The second
  // name is the look: it names what the data file's name held.
  if (may_unname_old_file(old_owner)) {
    files.previous_made = injected_fault(FaultPoint::link) == 0 &&
                          ::linkat(files.folder_fd, files.name, files.folder_fd, files.previous, 0) == 0;
    if (files.previous_made && journal_kept()) journal("link_name", noted(files.name), noted(files.previous));
  }
  if (const Error found = look_for(files.previous_made ? files.previous : files.name, read.id)) {
    if (files.previous_made) files.previous_made = unlink_noted(files.previous) != 0;
    return found;
  }
  // A backup is the old file under a second name; where it could have none
  // (a file system without links, a folder with the sticky bit), a copy of
  // its bytes stands for it.
  if (backup && !files.previous_made) {
    if (const Error error = copy_old_file(files, held, read, old_mode)) return error;
  }
  if (const Error error = rename_noted(files.pending, files.name)) return error;
  files.pending_made = 0;
  return 0;
}

// Makes the data file's new name durable. Where that fails, puts the old
// file back, or takes the new name away where there was none; where that
// cannot be done either, the new file stays and the replacement stands.
Error sync_the_name(RunState& files) {
  const Error error = sync_folder();
  if (error == 0) return 0;
  const bool undone = files.missing ? unlink_noted(files.name) == 0 : put_back(files);
  return undone ? error : 0;
}

}  // namespace

// The steps in order, each named in `step` before it is taken: the owner
// (whose change clears the set-ID bits) and then the mode of the old file,
// the new file's contents on disk, its name, the data file's name taken, and
// that name on disk.
Error NewFile::commit(DataFile& data, CommitStep& step) {
  RunState& files = run_state;
  const int fd = fd_of(file_.native());
  // Nothing of the old file is read from here on. Its mapping is given back
  // before the sync, while the disk is still busy with the new file.
  data.mapping.reset();
  data.file.reset();
  step = CommitStep::owner;
  struct stat made;
  if (::fstat(fd, &made) != 0) return errno;
  // Where there was no data file, the new one is as a file made here is.
  if (!files.missing) {
    if (const Error error = keep_owner(fd, made, data.kept_)) return error;
  }
  step = CommitStep::mode;
  if (const Error error = keep_mode(fd, made, data.kept_)) return error;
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
  if (const Error error = take_the_data_file_name(files, files.file_lock, data.info, data.kept_.owner,
                                                  data.kept_.mode, backup_)) {
    if (error == kReplacedMeanwhile || error == kRemovedMeanwhile || error == kChangedWhileRead) {
      step = CommitStep::check;
    }
    return error;
  }
  if (backup_) {
    // Both names on disk at once, with the folder's one sync.
    step = CommitStep::backup;
    if (const Error error = keep_backup(files, files.old_at_pending ? files.pending : files.previous)) {
      if (put_back(files)) return error;
    } else {
      files.old_at_pending = 0;
      files.previous_made = 0;
    }
  }
  step = CommitStep::folder_sync;
  if (const Error error = sync_the_name(files)) return error;
  files.replaced = 1;
  files.created = 0;
  committed_ = true;
  // The next run clears an old name that cannot be removed now.
  if (files.old_at_pending) (void)remove_name(files.pending);
  if (files.previous_made) (void)remove_name(files.previous);
  if (files.backup_kept_made) (void)remove_name(files.backup_kept);
  files.old_at_pending = 0;
  files.previous_made = 0;
  files.backup_made = 0;
  files.backup_kept_made = 0;
  // Done with it: runs waiting for the new file may have it.
  file_.reset();
  return 0;
}

bool abandon_run() {
  RunState& files = run_state;
  if (files.replaced) return false;
  // (The test build's journal is kept only of runs that are not stopped.)
  const int folder = files.folder_fd;
  if (files.old_at_pending && ::renameat(folder, files.pending, folder, files.name) == 0) files.old_at_pending = 0;
  if (files.pending_made) (void)unlink_noted(files.pending);
  if (files.previous_made) (void)unlink_noted(files.previous);
  files.pending_made = 0;
  files.previous_made = 0;
  // The backup before this run's has its own name still.
  if (files.backup_kept_made) (void)unlink_noted(files.backup_kept);
  files.backup_kept_made = 0;
  struct stat named;
  if (files.created && ::fstatat(folder, files.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == files.created_device && named.st_ino == files.created_inode && named.st_size == 0) {
    (void)unlink_noted(files.name);
  }
  files.created = 0;
  // The folder is as it was: the next run may have it now. Left to the end
  // of the process, the locks would go only once the system has closed its
  // files, which may be after a script has seen it end and started the next
  // run, which would then wait for it.
  const int shared = files.shared_lock;
  files.shared_lock = -1;
  if (shared >= 0) (void)::close(shared);
  if (files.file_lock >= 0) (void)::flock(files.file_lock, LOCK_UN);
  if (files.folder_lock >= 0) (void)::flock(files.folder_lock, LOCK_UN);
  return true;
}


}  // namespace os
