// The thin layer between the tool and the operating system. Every call that
// can lose data (read, write, fsync, rename, allocation) passes through here,
// so that a test build can make any one of them fail on purpose.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace os {

// The calls a test can make fail.
enum class FaultPoint { read, write, sync, rename, allocate };

// Returns 0, or the errno value that the next call at `point` must fail with.
// The tool links a version that never fails; the test build links one that
// fails the call chosen in the environment.
int injected_fault(FaultPoint point);

// A file descriptor that closes itself.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~File() { reset(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset();
  // Closes and reports what close reported: 0 or an errno value.
  int close();

 private:
  int fd_ = -1;
};

// A file's first bytes mapped into memory for reading; unmapped when it goes.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  friend int map_file(const File& file, std::size_t length, MappedFile& mapped);
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Each returns 0 or an errno value.
int open_file(const char* path, int flags, File& file, mode_t mode = 0666);
// A descriptor of its own for what `fd` has open, such as standard input.
int duplicate(int fd, File& file);
int file_status(const File& file, struct stat& status);
// Reads what is there, at most `buffer.size()` bytes; 0 in `got` is the end.
int read_some(const File& file, std::span<char> buffer, std::size_t& got);
int write_all(const File& file, std::span<const std::byte> bytes);
// Maps the first `length` bytes of the file, all loaded at once. Reading the
// mapping faults (SIGBUS) if another program shortens the file meanwhile.
int map_file(const File& file, std::size_t length, MappedFile& mapped);
int sync(const File& file);
int rename_file(const char* from, const char* to);
// Whether this process may write the file at `path`, as an open for writing
// would decide; follows a symbolic link.
int check_writable(const char* path);

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where one is
// closed, so that no file the tool opens takes their place and receives
// what is meant for the console.
int open_standard_descriptors();

// The system's text for an errno value.
std::string reason(int error);

// A growable array of plain records in one block of memory. It grows with
// realloc, which on large blocks moves pages instead of copying them, so
// growing never needs twice the memory.
template <typename T>
class HeapArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  HeapArray() = default;
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  HeapArray(HeapArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HeapArray& operator=(HeapArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~HeapArray() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  operator std::span<T>() { return {data_, size_}; }
  operator std::span<const T>() const { return {data_, size_}; }

  // Room for at least `count` elements; false when memory cannot be had.
  bool reserve(std::size_t count) {
    if (count <= capacity_) return true;
    if (count > SIZE_MAX / sizeof(T) || injected_fault(FaultPoint::allocate) != 0) return false;
    void* grown = std::realloc(data_, count * sizeof(T));
    if (grown == nullptr) return false;
    data_ = static_cast<T*>(grown);
    capacity_ = count;
    return true;
  }
  // Adds `count` elements at the end for the caller to fill in; false when
  // memory cannot be had.
  bool extend(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T) - size_ || !reserve(size_ + count)) return false;
    size_ += count;
    return true;
  }
  // Sets the size; new elements are zero bytes.
  bool resize(std::size_t count) {
    const std::size_t before = size_;
    if (count <= before) {
      size_ = count;
      return true;
    }
    if (!extend(count - before)) return false;
    std::memset(static_cast<void*>(data_ + before), 0, (count - before) * sizeof(T));
    return true;
  }
  bool push_back(const T& value) {
    if (size_ == capacity_ && !reserve(capacity_ < 1024 ? 1024 : capacity_ + capacity_ / 2)) {
      return false;
    }
    data_[size_++] = value;
    return true;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace os
