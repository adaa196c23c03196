#include "data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

constexpr std::size_t kWriteBlockRecords = (1 << 20) / kRecordSize;
constexpr std::uint64_t kWritebackStep = 8 << 20;

// Names a run gives files beside the data file: the new file just before it
// takes the data file's place, and the old one until that is on disk. Only
// the run holding the lock makes them, so any found by a run that holds it
// were left by a run that was killed.
constexpr const char* kUnfinished = "-unfinished-";
constexpr const char* kPrevious = "-previous-";

// Those names for this run, and whether they exist, for the signal handler
// to remove them; set before the names are made.
char pending_name[64];
char previous_name[64];
volatile std::sig_atomic_t pending = 0;
volatile std::sig_atomic_t kept_old = 0;

void forget_old() {
  if (kept_old) ::unlink(previous_name);
  kept_old = 0;
}

int sync_folder() {
  os::File folder;
  if (const int error = os::open_file(".", O_RDONLY | O_DIRECTORY, folder)) return error;
  if (const int error = os::sync(folder)) return error;
  return folder.close();
}

// Whether `name` is one a run gives with `infix`: the data file's name, the
// infix and a process number.
bool is_run_name(std::string_view name, std::string_view infix) {
  const std::string_view data_file = kDataFileName;
  if (!name.starts_with(data_file) || !name.substr(data_file.size()).starts_with(infix)) return false;
  const std::string_view number = name.substr(data_file.size() + infix.size());
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes what killed runs left beside the data file.
void remove_leftovers() {
  DIR* folder = ::opendir(".");
  if (folder == nullptr) return;
  while (const dirent* entry = ::readdir(folder)) {
    if (is_run_name(entry->d_name, kUnfinished) || is_run_name(entry->d_name, kPrevious)) {
      ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
  }
  ::closedir(folder);
}

// Gives an unnamed file a name in the current folder.
int give_name(const os::File& file, const char* name) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", os::fd_of(file));
  return ::linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

int open_data_file(LockedDataFile& data, const std::function<void()>& on_wait) {
  bool told = false;
  for (;;) {
    os::File file;
    bool created = false;
    // Read only: the file is read and locked here, and replaced as a whole,
    // so that nothing ever writes into it in place.
    int error = os::open_file(kDataFileName, O_RDONLY, file);
    if (error == ENOENT) {
      error = os::open_file(kDataFileName, O_RDONLY | O_CREAT | O_EXCL, file);
      if (error == EEXIST) continue;  // another run made it just now
      created = error == 0;
    }
    if (error != 0) return error;
    if (::flock(os::fd_of(file), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return errno;
      if (!told) on_wait();
      told = true;
      while (::flock(os::fd_of(file), LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
      }
    }
    // The run that held the lock may have put a new file in place meanwhile;
    // then this lock guards a file that is no longer the data file.
    struct stat held, named;
    if (const int error = os::file_status(file, held)) return error;
    if (::stat(kDataFileName, &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      // Refused as an open for writing would refuse it, although it is only
      // ever replaced.
      if (const int error = os::check_writable(kDataFileName)) return error;
      data.file = std::move(file);
      data.status = held;
      data.created = created;
      remove_leftovers();
      return 0;
    }
  }
}

void abandon(LockedDataFile& data) {
  struct stat named;
  if (data.created && ::stat(kDataFileName, &named) == 0 && named.st_ino == data.status.st_ino &&
      named.st_dev == data.status.st_dev && named.st_size == 0) {
    ::unlink(kDataFileName);
  }
  data.file.reset();
}

namespace {

int map_whole_records(const os::File& file, const struct stat& status, os::MappedFile& mapping,
                      std::span<const DataRecord>& records) {
  const std::size_t count = static_cast<std::size_t>(status.st_size) / kRecordSize;
  if (const int error = os::map_file(file, count * kRecordSize, mapping)) return error;
  records = as_records(mapping.bytes());
  return 0;
}

}  // namespace

int map_records(const LockedDataFile& data, os::MappedFile& mapping,
                std::span<const DataRecord>& records) {
  return map_whole_records(data.file, data.status, mapping, records);
}

bool view_data_file(const char* path, DataFileView& view, std::string* err) {
  auto fail = [&](std::string_view reason) {
    *err = std::string(path).append(": ").append(reason);
    return false;
  };
  os::FileInfo info;
  os::Error error = os::open_to_view(path, view.file);
  if (error == 0) error = os::file_info(view.file, info);
  if (error == 0 && info.folder) error = os::is_a_folder();
  if (error != 0) return fail(os::reason(error));
  if (!info.regular) return fail("not a regular file");
  const std::size_t count = static_cast<std::size_t>(info.size / kRecordSize);
  if ((error = os::map_file(view.file, count * kRecordSize, view.mapping)) != 0) {
    return fail(os::reason(error));
  }
  view.records = as_records(view.mapping.bytes());
  view.trailing_bytes = static_cast<std::size_t>(info.size % kRecordSize);
  return true;
}

ReplacementFile::~ReplacementFile() {
  if (!committed_) discard();
}

int ReplacementFile::create() {
  if (!buffer_.reserve(kWriteBlockRecords)) return ENOMEM;
  const long pid = ::getpid();
  std::snprintf(pending_name, sizeof pending_name, "%s%s%ld", kDataFileName, kUnfinished, pid);
  std::snprintf(previous_name, sizeof previous_name, "%s%s%ld", kDataFileName, kPrevious, pid);
  // An unnamed file vanishes by itself if the run is killed; only a file
  // system without them gets one under the temporary name.
  int error = os::open_file(".", O_TMPFILE | O_WRONLY, file_, 0600);
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    pending = 1;
    named_ = true;
    error = os::open_file(pending_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, file_, 0600);
    if (error != 0) {
      named_ = false;
      pending = 0;
    }
  }
  if (error != 0) return error;
  // A run that opens the new data file as soon as it is in place waits until
  // this run is done with it.
  ::flock(os::fd_of(file_), LOCK_EX);
  return 0;
}

int ReplacementFile::flush() {
  const auto bytes = std::as_bytes(std::span<const DataRecord>(buffer_));
  const int error = os::write_all(file_, bytes);
  buffer_.resize(0);
  written_ += bytes.size();
  // Start writing back what is there, so that the disk works while the rest
  // is made and the sync at the end has little left to wait for.
  if (error == 0 && written_ - started_ >= kWritebackStep) {
    ::sync_file_range(os::fd_of(file_), static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  return error;
}

int ReplacementFile::commit(const struct stat& original) {
  if (const int error = flush()) return error;
  if (original.st_uid != ::geteuid() || original.st_gid != ::getegid()) {
    // Only the superuser may give the file away; anyone else keeps it.
    (void)!::fchown(os::fd_of(file_), original.st_uid, original.st_gid);
  }
  if (::fchmod(os::fd_of(file_), original.st_mode & 07777) != 0) return errno;
  if (const int error = os::sync(file_)) return error;
  if (!named_) {
    pending = 1;
    if (const int error = give_name(file_, pending_name)) {
      pending = 0;
      return error;
    }
    named_ = true;
  }

  // The old file keeps a second name until the rename has reached the disk,
  // so that a failure up to then can still put it back.
  kept_old = 1;
  if (::link(kDataFileName, previous_name) != 0) kept_old = 0;
  if (const int error = os::rename_file(pending_name, kDataFileName)) {
    forget_old();
    return error;
  }
  named_ = false;
  pending = 0;
  committed_ = true;
  const int error = sync_folder();
  if (error != 0 && kept_old) {
    ::rename(previous_name, kDataFileName);
    kept_old = 0;
  }
  forget_old();
  return error;
}

void ReplacementFile::discard() {
  if (named_) ::unlink(pending_name);
  named_ = false;
  pending = 0;
  file_.reset();
}

void discard_replacement_on_signal() {
  if (pending) ::unlink(pending_name);
  if (kept_old) ::unlink(previous_name);
}
