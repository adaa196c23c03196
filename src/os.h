// The one layer between the tool and the operating system. Everything the
// tool asks of the system, files, locks, folders, mappings, the console,
// signals, goes through these functions, and nothing above them includes a
// system header. The interface names what the tool wants done, not how one
// system does it. Each system implements it in the same three parts:
// os_posix.cc for Linux, macOS and the BSDs, os_windows.cc for Windows
// (files, mappings, the command line), with os_*_console.cc (the console,
// the process and its signals) and os_*_data_file.cc (the data file's lock,
// replacement and rollback, of which dromel-dump, which only reads, links
// nothing), and what a system's parts share in os_posix.h or os_windows.h.
//
// Every call that can lose or spoil data is a fault point: a test build makes
// the Nth call at a point fail on purpose (DROMEL_FAULT=POINT:N[:ERRNO]); the
// points, and `Error`, the failure every function here returns, are in
// os_faults.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os_faults.h"

namespace os {

// The system's text for a failure, e.g. "No such file or directory".
std::string reason(Error error);

// Failures the tool names itself.
Error not_enough_memory();
Error is_a_folder();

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
Error sync(const File& file);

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
  friend Error map_file(const File& file, std::size_t length, MappedFile& mapped);
  void* data_ = nullptr;
  std::size_t size_ = 0;
};
// Maps the first `length` bytes of the file, loaded at once where the system
// can. Reading the mapping stops the run through the handler given to
// `on_shortened_mapping` if another program shortens the file meanwhile.
Error map_file(const File& file, std::size_t length, MappedFile& mapped);

// The console: the three standard streams.
enum class Stream { input, output, error };
NativeHandle standard_stream(Stream stream);
// What `file_info` tells of an open file, of a standard stream.
Error stream_info(Stream stream, FileInfo& info);
Error console_read(NativeHandle stream, std::span<char> buffer, std::size_t& got);
// Writes all of `bytes`. As text, lines end the way the system's console
// programs end them (on Windows each line feed becomes CR LF); otherwise the
// bytes go as they are. Never a fault point: the console's failures do not
// touch the data file, and the tool carries on without it.
Error console_write(NativeHandle stream, std::string_view bytes, bool as_text = true);
bool is_terminal(NativeHandle stream);
// Clears a terminal's screen and puts the cursor at its top.
void clear_screen(NativeHandle stream);

// The process. `prepare_process` is the first thing each tool does: the
// three standard streams open (on the null device where one is closed, so
// that no file the tool opens takes its place and receives what is meant for
// the console; a closed standard input still reads as a failure), and a
// closed pipe reported as a failed write instead of ending the process.
Error prepare_process();
// Handlers run in the middle of anything, so they may only call the
// functions marked "safe in a handler".
using StopHandler = void (*)(int status);
// Calls `handler` with the status a stopped run reports (128 plus the
// signal's number on POSIX) when the user or the system stops the run.
void on_stop(StopHandler handler);
// Calls `handler` when reading a mapping finds the file shortened under it.
void on_shortened_mapping(void (*handler)());
// Safe in a handler.
[[noreturn]] void exit_now(int status);
void write_error_now(std::string_view text);

// Holds back what stops a run (see `on_stop`) while it lives, so that a step
// that must not be cut in two runs whole; a stop that comes meanwhile is
// handled when it goes. Threads started while it lives keep the stops held
// back for good, so that a stop reaches the thread that started them. Not
// nested.
class HeldStopSignals {
 public:
  HeldStopSignals();
  ~HeldStopSignals();
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;
};

// The command line. A POSIX shell expands wildcards in the arguments
// itself; Windows shells leave them to the program.

// The names a list argument stands for: on Windows, a `*` or `?` in its
// last part is matched against the names in its folder (one case, hidden
// and system files left out, in the file system's order of names), as
// Windows console programs do, and an argument that matches nothing is kept
// as it is, to be reported as a missing list is. Elsewhere the argument
// itself.
std::vector<std::string> list_names(const std::string& argument);

// The system's own word for asking a program for its help, besides --help:
// "/?" on Windows; empty elsewhere, where "/?" names a file.
std::string_view help_word();

// How many processors this process may run on; at least 1.
unsigned usable_processors();

// The data file and the new file that replaces it. A run locks the data
// file against other runs, reads it, writes the new contents beside it, and
// puts them in its place in one step only once they are complete and on
// disk, so that the data file is at every moment the old file or the new.

// What a new file keeps of the file it replaces, in the system's own terms.
// Only the layer reads it.
#if defined(_WIN32)
struct KeptAttributes {
  std::uint32_t attributes = 0;  // hidden, system, archive, not indexed
};
#else
struct KeptAttributes {
  std::uint32_t mode = 0, owner = 0, group = 0;  // the permission bits, owner and group
};
#endif

class DataFile;

// A lock between runs on one data file, held until released. An object of
// its own, because on some systems a handle on the data file stands in the
// way of replacing it.
class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() { release(); }
  void release();

 private:
  friend Error open_data_file(const char*, DataFile&, const std::function<void()>&);
  NativeHandle handle_ = kNoHandle;
  // A second lock, where a system takes two (on POSIX the data file's own,
  // beside its folder's).
  NativeHandle file_handle_ = kNoHandle;
};

// The data file of a run, locked and open to be read. The run reads its
// records through `file` and `mapping`; where it is, its lock and what a new
// file keeps of it are the layer's own.
class DataFile {
 public:
  File file;
  MappedFile mapping;  // its records, once mapped
  FileInfo info;
  // Whether this run made it, empty, only to lock it.
  bool created() const { return created_; }

 private:
  friend Error open_data_file(const char*, DataFile&, const std::function<void()>&);
  friend void release(DataFile&);
  friend void remove_leftovers(const DataFile&, std::span<const FileId>);
  friend class NewFile;
  std::string path_;    // the file itself: the file a symbolic link names, if it is one
  std::string folder_;  // the folder that holds it, where the new file is made
  std::string name_;    // its name in that folder
  RunLock lock_;
  KeptAttributes kept_;
  bool created_ = false;
};

// Opens the data file `name` to be read, creating it empty where there is
// none, and locks it against other runs, waiting for a run that holds the
// lock (`on_wait` is called once before it waits). A symbolic link is
// followed; one that names no file is refused. A data file this process may
// not write is refused, as an open for writing would refuse it.
Error open_data_file(const char* name, DataFile& data, const std::function<void()>& on_wait);
// Lets other runs at the data file: unmaps and closes it, and gives up the lock.
void release(DataFile& data);

// The names a run gives the files it makes beside the data file: the new
// file until it takes the data file's place, and the old file until that is
// on disk. A name is the data file's name, a marker of which it is, the
// process number, "~" and 16 random hexadecimal digits, a form no person
// would choose; one run gives the same tail to both.
enum class RunFileName { pending, previous };
std::string run_file_name(std::string_view data_file, RunFileName which);
// Whether `name`, a name in the data file's folder, has exactly that form
// for the data file named `data_name` there. Only the run holding the lock
// makes such files, so any found by a run that holds it were left by a run
// that was killed.
bool is_leftover_name(std::string_view name, std::string_view data_name);
// Whether the file at `path`, a symbolic link followed, is one of `files`.
bool names_one_of(const std::string& path, std::span<const FileId> files);
// Removes every name in the data file's folder that is_leftover_name
// accepts, but for the names of the files in `kept`: the run's own lists,
// which a name of that form does not make a killed run's.
// REQUIRES: `data` is open and locked by open_data_file.
void remove_leftovers(const DataFile& data, std::span<const FileId> kept);

// The steps of putting a new file in place, for a message to name the one
// that failed.
enum class CommitStep { owner, mode, sync, name, replace, folder_sync };

// The new contents of a data file, made beside it.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Removes the new file unless it is in place.
  ~NewFile();

  // Makes the new file in the data file's folder: without a name where the
  // system can, so that it vanishes by itself if the run is killed, and
  // elsewhere under its pending name (see run_file_name) until it is in
  // place. The old file has its previous name beside its own while it is
  // being replaced, where the system needs one.
  // REQUIRES: `data` is open and locked by open_data_file.
  Error create(const DataFile& data);
  Error write(std::span<const std::byte> bytes);
  // Gives the new file the data file's owner and permission bits, makes it
  // durable, and puts it in the data file's place in one step, durably. The
  // data file's mapping and handle are closed first, so that no record of
  // the old file may be read after this call. On failure `step` is the step
  // that failed, and the data file is as it was.
  Error commit(DataFile& data, CommitStep& step);

 private:
  File file_;
  bool committed_ = false;
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t started_ = 0;  // bytes whose writing back has been started
};

// The one way back for a run that fails or is stopped before its new data
// file is in place: removes the new file, the old file's second name, and a
// data file made only to be locked, so that the folder is as the run found
// it. False, and nothing undone, once the new data file is in place. Safe
// in a handler.
bool abandon_run();

std::uint64_t process_id();
// 64 bits from the system's random source, or from the clock if it has none.
std::uint64_t random_bits();

}  // namespace os
