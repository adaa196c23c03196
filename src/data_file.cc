#include "data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kWriteBlockRecords = (1 << 20) / kRecordSize;
constexpr std::uint64_t kWritebackStep = 8 << 20;
// Tries at a data file that other runs keep making and removing under this one.
constexpr int kOpenAttempts = 100;

// Markers of the names a run gives files beside the data file: the new file
// just before it takes the data file's place, and the old one until that is
// on disk. A name is the data file's name, the marker, the process number,
// "~" and 16 random hexadecimal digits, a form no person would choose. Only
// the run holding the lock makes them, so any found by a run that holds it
// were left by a run that was killed.
constexpr std::string_view kUnfinished = ".dromel~new~";
constexpr std::string_view kPrevious = ".dromel~old~";
constexpr std::size_t kRandomDigits = 16;

// Where this run's data file is and what the run has made beside it, in
// fixed buffers and flags, so that `abandon_run` can work from a signal
// handler.
struct RunFiles {
  char data_file[PATH_MAX];  // the data file's path, any symbolic link followed
  char folder[PATH_MAX];     // its folder, where the new file is made
  char pending[PATH_MAX];    // the new file's name until it takes the data file's
  char previous[PATH_MAX];   // the old file's second name until the new one is on disk
  dev_t created_device = 0;  // the data file this run made for the lock
  ino_t created_inode = 0;
  volatile std::sig_atomic_t created = 0, pending_made = 0, previous_made = 0, replaced = 0;
};
RunFiles run_files;

bool copy_text(std::string_view text, char (&buffer)[PATH_MAX]) {
  if (text.size() >= sizeof buffer) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return true;
}

// The name of the data file within its folder.
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Sets where the data file is, and the names this run would give files
// beside it. False when a name is too long for the system.
bool set_run_files(const std::string& path) {
  RunFiles& files = run_files;
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char random[kRandomDigits + 1];
  std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(os::random_bits()));
  const std::string tail = std::to_string(::getpid()) + "~" + random;
  return copy_text(path, files.data_file) && copy_text(folder, files.folder) &&
         copy_text(path + std::string(kUnfinished) + tail, files.pending) &&
         copy_text(path + std::string(kPrevious) + tail, files.previous);
}

int sync_folder() {
  os::File folder;
  if (const int error = os::open_file(run_files.folder, O_RDONLY | O_DIRECTORY, folder)) return error;
  if (const int error = os::sync(folder)) return error;
  return folder.close();
}

// Whether `name` is one a run gives beside the data file `data_file` with
// `marker`: exactly the form described above.
bool is_run_name(std::string_view name, std::string_view data_file, std::string_view marker) {
  if (!name.starts_with(data_file) || !name.substr(data_file.size()).starts_with(marker)) return false;
  const std::string_view rest = name.substr(data_file.size() + marker.size());
  const std::size_t tilde = rest.find('~');
  if (tilde == 0 || tilde == std::string_view::npos) return false;
  const std::string_view pid = rest.substr(0, tilde), random = rest.substr(tilde + 1);
  return pid.find_first_not_of("0123456789") == std::string_view::npos &&
         random.size() == kRandomDigits &&
         random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes what killed runs left beside the data file.
void remove_leftovers() {
  DIR* folder = ::opendir(run_files.folder);
  if (folder == nullptr) return;
  const std::string_view data_file = base_name(run_files.data_file);
  while (const dirent* entry = ::readdir(folder)) {
    if (is_run_name(entry->d_name, data_file, kUnfinished) ||
        is_run_name(entry->d_name, data_file, kPrevious)) {
      ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
  }
  ::closedir(folder);
}

// Where the data file is: DROMEL.DAT itself, or the file its symbolic link
// names. Returns an empty text, or why there is none to be had.
std::string locate_data_file(std::string& path) {
  path = kDataFileName;
  struct stat name;
  if (os::link_status(kDataFileName, name) != 0 || !S_ISLNK(name.st_mode)) return {};
  const int error = os::resolve_path(kDataFileName, path);
  if (error == ENOENT) return "a symbolic link to a file that does not exist";
  return error != 0 ? os::reason(error) : std::string();
}

// Makes the data file, empty, for the lock, and records it as this run's in
// the same step: a signal waits until then, so that a stopped run never
// leaves behind the file it made. EEXIST when another run made it first.
int create_data_file(const std::string& path, os::File& file) {
  if (!copy_text(path, run_files.data_file)) return ENAMETOOLONG;
  const os::HeldStopSignals held;
  if (const int error = os::open_file(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, file)) return error;
  struct stat made;
  if (const int error = os::file_status(file, made)) return error;
  run_files.created_device = made.st_dev;
  run_files.created_inode = made.st_ino;
  run_files.created = 1;
  return 0;
}

}  // namespace

bool open_data_file(LockedDataFile& data, const std::function<void()>& on_wait, std::string* err) {
  auto fail = [&](std::string_view reason) {
    *err = reason;
    return false;
  };
  bool told = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kOpenAttempts) return fail("made and removed by other programs while being opened");
    std::string path;
    if (std::string reason = locate_data_file(path); !reason.empty()) return fail(reason);
    os::File file;
    bool created = false;
    // Read only: the file is read and locked here, and replaced as a whole,
    // so that nothing ever writes into it in place.
    int error = os::open_file(path.c_str(), O_RDONLY, file);
    if (error == ENOENT) {
      error = create_data_file(path, file);
      if (error == EEXIST) continue;  // another run made it just now
      created = error == 0;
    }
    if (error != 0) return fail(os::reason(error));
    struct stat held;
    if (const int error = os::file_status(file, held)) return fail(os::reason(error));
    if (::flock(os::fd_of(file), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail(os::reason(errno));
      if (!told) on_wait();
      told = true;
      while (::flock(os::fd_of(file), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(os::reason(errno));
      }
    }
    // The run that held the lock may have put a new file in place meanwhile;
    // then this lock guards a file that is no longer the data file.
    struct stat named;
    if (::stat(kDataFileName, &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      // Refused as an open for writing would refuse it, although it is only
      // ever replaced.
      if (const int error = os::check_writable(path.c_str())) return fail(os::reason(error));
      if (!set_run_files(path)) return fail(os::reason(ENAMETOOLONG));
      data.file = std::move(file);
      data.status = held;
      data.created = created;
      remove_leftovers();
      return true;
    }
  }
}

void release_data_file(LockedDataFile& data) { data.file.reset(); }

bool abandon_run() {
  RunFiles& files = run_files;
  if (files.replaced) return false;
  if (files.pending_made) ::unlink(files.pending);
  if (files.previous_made) ::unlink(files.previous);
  files.pending_made = 0;
  files.previous_made = 0;
  struct stat named;
  if (files.created && ::stat(files.data_file, &named) == 0 &&
      named.st_dev == files.created_device && named.st_ino == files.created_inode &&
      named.st_size == 0) {
    ::unlink(files.data_file);
  }
  files.created = 0;
  return true;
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
  // An unnamed file vanishes by itself if the run is killed; a file system
  // without them, or a system without /proc to name one through, gets one
  // under the temporary name.
  int error = os::open_file(run_files.folder, O_TMPFILE | O_WRONLY, file_, 0600);
  if (error == 0 && !os::can_name_unnamed(file_)) {
    file_.reset();
    error = EOPNOTSUPP;
  }
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    run_files.pending_made = 1;
    named_ = true;
    error = os::open_file(run_files.pending, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, file_, 0600);
    if (error != 0) {
      named_ = false;
      run_files.pending_made = 0;
    }
  }
  if (error != 0) return error;
  // A run that opens the new data file as soon as it is in place waits until
  // this run is done with it.
  ::flock(os::fd_of(file_), LOCK_EX);
  return 0;
}

int ReplacementFile::append(std::span<const DataRecord> records) {
  if (const int error = flush()) return error;
  return write_block(std::as_bytes(records));
}

int ReplacementFile::flush() {
  if (buffer_.empty()) return 0;
  const int error = write_block(std::as_bytes(std::span<const DataRecord>(buffer_)));
  buffer_.resize(0);
  return error;
}

int ReplacementFile::write_block(std::span<const std::byte> bytes) {
  const int error = os::write_all(file_, bytes);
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

int ReplacementFile::commit(const struct stat& original, const char*& step) {
  RunFiles& files = run_files;
  step = "cannot write the new file";
  if (const int error = flush()) return error;
  step = "cannot give the new file the old one's permissions";
  struct stat made;
  if (const int error = os::file_status(file_, made)) return error;
  if (made.st_uid != original.st_uid || made.st_gid != original.st_gid) {
    // Only the superuser may give the file away; anyone may set a group
    // they belong to, which a folder's set-group-ID bit may have changed.
    if (os::change_owner(file_, original.st_uid, original.st_gid) != 0) {
      (void)os::change_owner(file_, static_cast<uid_t>(-1), original.st_gid);
    }
  }
  // After the owner, whose change clears the set-ID bits.
  if (const int error = os::change_mode(file_, original.st_mode & 07777)) return error;
  step = "cannot sync the new file to disk";
  if (const int error = os::sync(file_)) return error;
  if (!named_) {
    step = "cannot name the new file";
    files.pending_made = 1;
    if (const int error = os::name_unnamed(file_, files.pending)) {
      files.pending_made = 0;
      return error;
    }
    named_ = true;
  }

  // From the second name to the synced folder, a signal waits: it finds the
  // old file in place or the new one on disk, never the step between.
  const os::HeldStopSignals held;
  // The old file keeps a second name until the rename has reached the disk,
  // so that a failure up to then can still put it back.
  files.previous_made = ::link(files.data_file, files.previous) == 0;
  step = "cannot put the new file in place";
  if (const int error = os::rename_file(files.pending, files.data_file)) return error;
  named_ = false;
  files.pending_made = 0;
  step = "cannot sync the data file's folder";
  if (const int error = sync_folder()) {
    // Put the old file back; where that cannot be done, the new one stays.
    if (files.previous_made && ::rename(files.previous, files.data_file) == 0) {
      files.previous_made = 0;
      return error;
    }
  }
  if (files.previous_made) ::unlink(files.previous);
  files.previous_made = 0;
  files.created = 0;
  files.replaced = 1;
  committed_ = true;
  // Done with it: runs waiting for the new file may have it.
  file_.reset();
  return 0;
}

void ReplacementFile::discard() {
  if (named_) ::unlink(run_files.pending);
  named_ = false;
  run_files.pending_made = 0;
  file_.reset();
}
