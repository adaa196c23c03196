// A growable array of plain records, whose growth is a fault point of the
// test build (os::FaultPoint::allocate), so that a lack of memory can be
// tested wherever records are kept. Growth that memory cannot give stops the
// program, as operator new does when the tools run (out_of_memory.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "os/faults.h"


// Memory that cannot be had, met as operator new meets it: the new handler
// is called, which in the tools stops the program, or, where none is set,
// std::bad_alloc is thrown.
[[noreturn]] inline void out_of_memory() {
  if (const std::new_handler handler = std::get_new_handler()) handler();
  throw std::bad_alloc();
}

// The records are in one block of memory. It grows with realloc, which on
// large blocks moves pages instead of copying them, so growing never needs
// twice the memory.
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

  // Room for at least `count` elements.
  void reserve(std::size_t count) {
    if (!try_reserve(count)) out_of_memory();
  }
  // The same for a caller that can do without: false, and nothing changed,
  // when memory cannot be had.
  bool try_reserve(std::size_t count) {
    if (count <= capacity_) return true;
    if (count > SIZE_MAX / sizeof(T) || os::injected_fault(os::FaultPoint::allocate) != 0) return false;
    void* grown = std::realloc(data_, count * sizeof(T));
    if (grown == nullptr) return false;
    data_ = static_cast<T*>(grown);
    capacity_ = count;
    return true;
  }
  // Adds `count` elements at the end for the caller to fill in.
  void extend(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T) - size_) out_of_memory();
    reserve(size_ + count);
    size_ += count;
  }
  // Sets the size; new elements are zero bytes.
  void resize(std::size_t count) {
    const std::size_t before = size_;
    if (count <= before) {
      size_ = count;
      return;
    }
    extend(count - before);
    std::memset(static_cast<void*>(data_ + before), 0, (count - before) * sizeof(T));
  }
  void push_back(const T& value) {
    if (size_ == capacity_) reserve(capacity_ < 1024 ? 1024 : capacity_ + capacity_ / 2);
    data_[size_++] = value;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

