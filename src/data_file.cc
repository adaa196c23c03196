#include "data_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

constexpr std::size_t kWriteBlockRecords = (1 << 20) / kRecordSize;

// The name of a new data file while it has one and is not yet in place, for
// the signal handler to remove. Written before the name exists.
char pending_name[64];
volatile std::sig_atomic_t pending = 0;

// Gives an unnamed file a name in the current folder.
int give_name(const os::File& file, const char* name) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.fd());
  return ::linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace

int open_data_file(LockedDataFile& data, const std::function<void()>& on_wait) {
  bool told = false;
  for (;;) {
    os::File file;
    if (const int error = os::open_file(kDataFileName, O_RDWR | O_CREAT, file)) return error;
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return errno;
      if (!told) on_wait();
      told = true;
      while (::flock(file.fd(), LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
      }
    }
    // The run that held the lock may have put a new file in place meanwhile;
    // then this lock guards a file that is no longer the data file.
    struct stat held, named;
    if (const int error = os::file_status(file, held)) return error;
    if (::stat(kDataFileName, &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      data.file = std::move(file);
      data.status = held;
      return 0;
    }
  }
}

int read_records(const LockedDataFile& data, os::HeapArray<DataRecord>& records) {
  const std::size_t count = static_cast<std::size_t>(data.status.st_size) / kRecordSize;
  const std::size_t before = records.size();
  if (!records.extend(count)) return ENOMEM;
  std::size_t got = 0;
  const std::span added(records.data() + before, count);
  const int error = os::read_full(data.file, std::as_writable_bytes(added), got);
  records.resize(before + (error == 0 ? got / kRecordSize : 0));
  return error;
}

ReplacementFile::~ReplacementFile() {
  if (!committed_) discard();
}

int ReplacementFile::create() {
  if (!buffer_.reserve(kWriteBlockRecords)) return ENOMEM;
  std::snprintf(pending_name, sizeof pending_name, "%s-unfinished-%ld", kDataFileName,
                static_cast<long>(::getpid()));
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
  ::flock(file_.fd(), LOCK_EX);
  return 0;
}

int ReplacementFile::write(std::span<const DataRecord> records) {
  for (const DataRecord& record : records) {
    if (buffer_.size() == kWriteBlockRecords) {
      if (const int error = flush()) return error;
    }
    buffer_.push_back(record);
  }
  return 0;
}

int ReplacementFile::flush() {
  const int error = os::write_all(file_, std::as_bytes(std::span<const DataRecord>(buffer_)));
  buffer_.resize(0);
  return error;
}

int ReplacementFile::commit(const struct stat& original) {
  if (const int error = flush()) return error;
  if (const int error = os::sync(file_)) return error;
  if (original.st_uid != ::geteuid() || original.st_gid != ::getegid()) {
    // Only the superuser may give the file away; anyone else keeps it.
    (void)!::fchown(file_.fd(), original.st_uid, original.st_gid);
  }
  if (::fchmod(file_.fd(), original.st_mode & 07777) != 0) return errno;
  if (!named_) {
    pending = 1;
    int error = give_name(file_, pending_name);
    if (error == EEXIST) {  // left by a killed run whose process number this one has now
      ::unlink(pending_name);
      error = give_name(file_, pending_name);
    }
    if (error != 0) {
      pending = 0;
      return error;
    }
    named_ = true;
  }
  if (const int error = os::rename_file(pending_name, kDataFileName)) return error;
  committed_ = true;
  named_ = false;
  pending = 0;

  // The rename itself must reach the disk too.
  os::File folder;
  if (const int error = os::open_file(".", O_RDONLY | O_DIRECTORY, folder)) return error;
  if (const int error = os::sync(folder)) return error;
  return folder.close();
}

void ReplacementFile::discard() {
  if (named_) ::unlink(pending_name);
  named_ = false;
  pending = 0;
  file_.reset();
}

void discard_replacement_on_signal() {
  if (pending) ::unlink(pending_name);
}
