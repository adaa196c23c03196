// The OS layer's files: opening, reading and writing them, what they are,
// and mapping them. With os/process.h (the console, the process and its
// stops) and os/data_file.h (the data file's lock and replacement, which the
// read-only dromel-dump does not link), this is the one layer between the
// tools and the operating system: everything the tools ask of the system
// goes through these functions, and nothing above them includes a system
// header. The interface names what the tool wants done, not how one system
// does it. Each system implements the three parts in a folder of its own,
// os/posix/ for Linux, macOS and the BSDs and os/windows/ for Windows, each
// with file.cc, process.cc and data_file.cc, and what its parts share in
// posix.h or windows.h.
//
// Every call that can lose or spoil data is a fault point: a test build makes
// the Nth call at a point fail on purpose (DROMEL_FAULT=POINT:N[:ERRNO]); the
// points, and `Error`, the failure every function here returns, are in
// os/faults.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "os/faults.h"

namespace os {

// The system's text for a failure, e.g. "No such file or directory".
std::string reason(Error error);

// Failures the tool names itself.
Error not_enough_memory();
Error is_a_folder();
// Whether a failure to open a file is that there is none of the name.
bool is_missing(Error error);

// The system's own handle of an open file or stream: a file descriptor on
// POSIX, a HANDLE on Windows. Only the layer and tests look at it.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// An open file that closes itself.
class File {
 public:
  File() = default;
  explicit File(NativeHandle handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  ~File() { reset(); }

  NativeHandle native() const { return handle_; }
  bool is_open() const { return handle_ != kNoHandle; }
  // Gives up the handle without closing it.
  NativeHandle release() { return std::exchange(handle_, kNoHandle); }
  void reset();
  // Closes and reports what closing reported.
  Error close();

 private:
  NativeHandle handle_ = kNoHandle;
};

// Which file a name or handle stands for: two are the same file exactly when
// their identities are equal.
struct FileId {
  std::uint64_t device = 0, number = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// What the tool needs to know of an open file.
struct FileInfo {
  FileId id;
  std::uint64_t size = 0;
  bool regular = false;  // a plain file: not a folder, device or pipe
  bool folder = false;
  std::uint32_t type = 0;     // the kind of file, in the system's own terms
  std::int64_t modified = 0;  // when its contents last changed, in the system's finest unit
};
Error file_info(const File& file, FileInfo& info);
// The same of the file a name stands for, a symbolic link followed, without
// opening it.
Error path_info(const char* path, FileInfo& info);

// Whether two looks at a file by its name found the same file, unchanged
// between them. A file removed and written anew often gets the number of the
// one before, so the number alone does not tell.
inline bool same_file_unchanged(const FileInfo& before, const FileInfo& after) {
  return before.id == after.id && before.type == after.type && before.size == after.size &&
         before.modified == after.modified;
}

// Opens a list to be read from its start. A folder is refused; a pipe is
// waited on until its writer comes.
Error open_list(const char* path, File& file);
// Whether `path` names standard input itself, where it stands, rather than a
// file of its own (/dev/stdin, /dev/fd/0 and the like, or a symbolic link to
// one): opening such a name would open whatever descriptor 0 holds anew,
// even the null device a closed standard input is held on.
bool names_standard_input(const char* path);
// A handle of its own on standard input, to be read as a list; refused when
// standard input was closed or is open for writing only.
Error open_standard_input(File& file);
// Opens a file only to look at it, never waiting on a pipe and never
// standing in the way of a run that replaces it.
Error open_to_view(const char* path, File& file);

// Reads what is there, at most `buffer.size()` bytes; 0 in `got` is the end.
Error read_some(const File& file, std::span<char> buffer, std::size_t& got);
// The same from `offset` of a plain file on. Several threads may read one
// file so at once; where the file's own reading stands afterwards is not
// said, so a file read so is read only so.
Error read_at(const File& file, std::uint64_t offset, std::span<char> buffer, std::size_t& got);
Error write_all(const File& file, std::span<const std::byte> bytes);

// How a mapping is to be read, which tells when its file is read into the
// system's cache (see map_file).
enum class MappedUse {
  // By several threads at once, each in a part of its own.
  by_many_threads,
  // From the start on, by one thread.
  in_turn,
};

// A file's first bytes mapped into memory for reading; unmapped when it goes.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }
  void reset();

 private:
  friend Error map_file(const File& file, std::size_t length, MappedFile& mapped, MappedUse use);
  void* data_ = nullptr;
  std::size_t size_ = 0;
  // A handle of its own on the file, through which a fault in reading the
  // mapping tells a file shortened from one that cannot be read.
  File watched_;
  // The thread that reads the file into the cache ahead of a mapping read
  // in turn, and what tells it to stop, for reset() to end it.
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
};
// Maps the first `length` bytes of the file, and has the system read into
// its cache, in one pass from the start and at the pace of a sequential
// read, what of them is not there yet, so that reading the mapping does not
// wait on the disk a page at a time. A mapping read by many threads is read
// in before map_file returns: threads that each touch a part of their own
// would otherwise each read ahead there, far apart and a little at a time. A
// mapping read in turn is read in by a thread of its own meanwhile, ahead of
// the reading; that thread allocates nothing, takes no signal and touches no
// page of the mapping, so that no stop needs anything of it, and ends when it
// is done or the mapping is reset. Either pass reads no more than half the
// memory the system can give: the rest of a larger file comes in as it is
// touched. Reading the mapping stops the run through the handler given to
// `on_mapping_fault` if the file cannot be read meanwhile: shortened by
// another program, or a read error of its disk or network share.
Error map_file(const File& file, std::size_t length, MappedFile& mapped, MappedUse use);

}  // namespace os
