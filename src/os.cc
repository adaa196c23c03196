/*
 * Wraps POSIX file calls so that each failure comes back as an errno value, with 0 for success,
 * and `reason` turns that value into text. Opened and duplicated descriptors go into a `File`,
 * which closes them. Reading, mapping, writing, syncing and renaming first ask `injected_fault`,
 * so a chosen call can fail before it reaches the system.
 */
#include "os.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace os {

void File::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int File::close() {
  // Emptied before closing, so that a failed close is not tried again by `reset` on a number that
  // may since belong to another file.
  const int fd = std::exchange(fd_, -1);
  return (fd >= 0 && ::close(fd) != 0) ? errno : 0;
}

int open_file(const char* path, int flags, File& file, mode_t mode) {
  const int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  file = File(fd);
  return 0;
}

int duplicate(int fd, File& file) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  file = File(copy);
  return 0;
}

int file_status(const File& file, struct stat& status) {
  return ::fstat(file.fd(), &status) == 0 ? 0 : errno;
}

int read_some(const File& file, std::span<char> buffer, std::size_t& got) {
  got = 0;
  if (const int fault = injected_fault(FaultPoint::read)) return fault;
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int write_all(const File& file, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // Asked on every turn, so a write continued after a short count or a signal counts as another
    // call.
    if (const int fault = injected_fault(FaultPoint::write)) return fault;
    const ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part: of 100 bytes with 60 taken, the next turn offers the last 40.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

int map_file(const File& file, std::size_t length, MappedFile& mapped) {
  if (const int fault = injected_fault(FaultPoint::read)) return fault;
  // mmap refuses a length of zero, so an empty file leaves `mapped` as it was.
  if (length == 0) return 0;
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd(), 0);
  if (data == MAP_FAILED) return errno;
  mapped.data_ = data;
  mapped.size_ = length;
  return 0;
}

int sync(const File& file) {
  if (const int fault = injected_fault(FaultPoint::sync)) return fault;
  return ::fsync(file.fd()) == 0 ? 0 : errno;
}

int rename_file(const char* from, const char* to) {
  if (const int fault = injected_fault(FaultPoint::rename)) return fault;
  return ::rename(from, to) == 0 ? 0 : errno;
}

int check_writable(const char* path) {
  return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Going upwards matters: when 1 is found closed, 0 is already open, so the open below gets 1.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one that is closed.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return errno;
    if (null != fd) {
      ::close(null);
      return EBADF;
    }
  }
  return 0;
}

std::string reason(int error) { return std::strerror(error); }

}  // namespace os
