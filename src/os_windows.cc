// The OS layer on Windows: files by the wide-character API, names converted
// from UTF-8, failures as Win32 error codes. The console's part is in
// os_windows_console.cc.
#include "os_windows.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cwchar>
#include <random>
#include <vector>

namespace os {

namespace {

// Texts for the failures a user meets, worded as on the POSIX build, so that
// a message reads the same on both systems.
struct KnownReason {
  DWORD code;
  const char* text;
};
constexpr KnownReason kReasons[] = {
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "No such file or directory"},
    {ERROR_INVALID_NAME, "No such file or directory"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_WRITE_PROTECT, "Read-only file system"},
    {ERROR_FILE_READ_ONLY, "read-only file"},
    {ERROR_SHARING_VIOLATION, "in use by another program"},
    {ERROR_LOCK_VIOLATION, "in use by another program"},
    {ERROR_DISK_FULL, "No space left on device"},
    {ERROR_HANDLE_DISK_FULL, "No space left on device"},
    {ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory"},
    {ERROR_OUTOFMEMORY, "Cannot allocate memory"},
    {ERROR_DIRECTORY, "Is a directory"},
    {ERROR_FILE_EXISTS, "File exists"},
    {ERROR_ALREADY_EXISTS, "File exists"},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long"},
    {ERROR_CRC, "Input/output error"},
    {ERROR_READ_FAULT, "Input/output error"},
    {ERROR_WRITE_FAULT, "Input/output error"},
    {ERROR_NO_DATA, "Broken pipe"},
    {ERROR_BROKEN_PIPE, "Broken pipe"},
};

}  // namespace

std::string reason(Error error) {
  for (const KnownReason& known : kReasons) {
    if (known.code == static_cast<DWORD>(error)) return known.text;
  }
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string said = length > 0 ? std::string(text, length) : "";
  LocalFree(text);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) said.pop_back();
  if (said.empty()) said = "system error " + std::to_string(error);
  return said;
}

Error not_enough_memory() { return ERROR_NOT_ENOUGH_MEMORY; }
Error is_a_folder() { return ERROR_DIRECTORY; }

std::wstring wide_name(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  }
  return wide;
}

std::string utf8_name(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length,
                        nullptr, nullptr);
  }
  return utf8;
}

Error open_handle(const char* path, DWORD access, DWORD sharing, DWORD disposition, DWORD flags,
                  File& file) {
  if (const Error fault = injected_fault(FaultPoint::open)) return fault;
  const HANDLE handle =
      CreateFileW(wide_name(path).c_str(), access, sharing, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<Error>(GetLastError());
  file = File(to_native(handle));
  return 0;
}

void File::reset() {
  if (handle_ != kNoHandle) CloseHandle(to_handle(handle_));
  handle_ = kNoHandle;
}

Error File::close() {
  const NativeHandle handle = std::exchange(handle_, kNoHandle);
  return (handle != kNoHandle && !CloseHandle(to_handle(handle))) ? static_cast<Error>(GetLastError()) : 0;
}

Error file_info(const File& file, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION status;
  if (!GetFileInformationByHandle(to_handle(file.native()), &status)) {
    // Pipes and character devices have no such information.
    info = {};
    return GetFileType(to_handle(file.native())) != FILE_TYPE_UNKNOWN ? 0 : static_cast<Error>(GetLastError());
  }
  info.id = {status.dwVolumeSerialNumber,
             (std::uint64_t{status.nFileIndexHigh} << 32) | status.nFileIndexLow};
  info.size = (std::uint64_t{status.nFileSizeHigh} << 32) | status.nFileSizeLow;
  info.folder = (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.folder && GetFileType(to_handle(file.native())) == FILE_TYPE_DISK;
  return 0;
}

// Every open for reading shares reading, writing and deleting, so that it
// never stands in the way of another program, nor of a run replacing the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error open_list(const char* path, File& file) {
  // Backup semantics let a folder be opened, so that it is refused by name.
  File opened;
  if (const Error error = open_handle(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, opened)) {
    return error;
  }
  FileInfo info;
  if (const Error error = file_info(opened, info)) return error;
  if (info.folder) return is_a_folder();
  file = std::move(opened);
  return 0;
}

Error open_standard_input(File& file) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_INPUT_HANDLE), GetCurrentProcess(), &copy, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return static_cast<Error>(GetLastError());
  }
  file = File(to_native(copy));
  return 0;
}

Error open_to_view(const char* path, File& file) {
  return open_handle(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, file);
}

Error read_some(const File& file, std::span<char> buffer, std::size_t& got) {
  got = 0;
  if (const Error fault = injected_fault(FaultPoint::read)) return fault;
  DWORD n = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(to_handle(file.native()), buffer.data(), asked, &n, nullptr)) {
    const DWORD error = GetLastError();
    // A pipe whose writer has gone has simply ended.
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : static_cast<Error>(error);
  }
  got = n;
  return 0;
}

Error read_at(const File& file, std::uint64_t offset, std::span<char> buffer, std::size_t& got) {
  got = 0;
  if (const Error fault = injected_fault(FaultPoint::read)) return fault;
  // On a handle opened for reading in turn, a read given a place reads from
  // there (and moves the handle's place; reads of one handle take turns).
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(to_handle(file.native()), buffer.data(), asked, &n, &at)) {
    const DWORD error = GetLastError();
    return error == ERROR_HANDLE_EOF ? 0 : static_cast<Error>(error);
  }
  got = n;
  return 0;
}

Error write_handle(HANDLE handle, const void* data, std::size_t size, bool counted) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    if (counted) {
      if (const Error fault = injected_fault(FaultPoint::write)) return fault;
    }
    DWORD n = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handle, at, asked, &n, nullptr)) return static_cast<Error>(GetLastError());
    if (n == 0) return ERROR_WRITE_FAULT;
    at += n;
    size -= n;
  }
  return 0;
}

Error write_all(const File& file, std::span<const std::byte> bytes) {
  return write_handle(to_handle(file.native()), bytes.data(), bytes.size(), true);
}

Error sync(const File& file) {
  if (const Error fault = injected_fault(FaultPoint::sync)) return fault;
  return FlushFileBuffers(to_handle(file.native())) ? 0 : static_cast<Error>(GetLastError());
}

void MappedFile::reset() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

Error map_file(const File& file, std::size_t length, MappedFile& mapped) {
  if (const Error fault = injected_fault(FaultPoint::read)) return fault;
  mapped.reset();
  if (length == 0) return 0;
  // The view keeps the section alive; its own handle is not needed after.
  const HANDLE section = CreateFileMappingW(to_handle(file.native()), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return static_cast<Error>(GetLastError());
  void* data = MapViewOfFile(section, FILE_MAP_READ, 0, 0, length);
  const DWORD error = data == nullptr ? GetLastError() : 0;
  CloseHandle(section);
  if (data == nullptr) return static_cast<Error>(error);
  mapped.data_ = data;
  mapped.size_ = length;
  return 0;
}

std::uint64_t random_bits() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  return 1;
}

}  // namespace os

// ---------------------------------------------------------------------------
// The data file.

namespace os {

namespace {

// A name folded to one case, as the file system compares names.
std::wstring folded(std::wstring name) {
  if (!name.empty()) {
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(),
                                     static_cast<int>(name.size()), name.data(),
                                     static_cast<int>(name.size()), nullptr, nullptr, 0);
    if (length > 0) name.resize(static_cast<std::size_t>(length));
  }
  return name;
}

std::wstring full_path(const std::wstring& name) {
  const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (length == 0) return name;
  std::wstring full(length, L'\0');
  full.resize(GetFullPathNameW(name.c_str(), length, full.data(), nullptr));
  return full;
}

// The file that `path` names, a symbolic link followed; `path` itself when
// there is no such file yet.
std::wstring final_path(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return path;
  std::wstring final(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), 0);
  CloseHandle(file);
  if (length == 0 || length >= final.size()) return path;
  final.resize(length);
  // "\\?\C:\..." as a plain path, "\\?\UNC\server\..." as "\\server\...".
  if (final.starts_with(L"\\\\?\\UNC\\")) return L"\\" + final.substr(7);
  if (final.starts_with(L"\\\\?\\")) return final.substr(4);
  return final;
}

// What a run has made, by name, for `abandon_run` to take back from
// whatever thread a stop comes on: fixed buffers, set before the files are
// made, and flags that say which exist.
struct RunFiles {
  wchar_t data_file[4096];
  wchar_t pending[4096];
  std::atomic<bool> pending_made{false};  // the new file exists under `pending`
  std::atomic<bool> created{false};       // the data file was made empty, for the lock
  std::atomic<bool> replaced{false};      // the new file is in place
};
RunFiles run_files;

bool copy_text(const std::wstring& text, wchar_t (&buffer)[4096]) {
  if (text.size() >= std::size(buffer)) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return true;
}

// A data file that cannot be written may not be replaced either: Windows
// refuses both for a read-only file, and under wine as an administrator
// only the attribute says so.
constexpr Error kReadOnlyFile = ERROR_FILE_READ_ONLY;

constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The name of the lock between runs on the file at `path`.
std::wstring lock_name(const std::wstring& path) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : folded(path)) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  wchar_t name[64];
  swprintf(name, std::size(name), L"Local\\dromel-data-file-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

void RunLock::release() {
  if (handle_ == kNoHandle) return;
  ReleaseMutex(to_handle(handle_));
  CloseHandle(to_handle(handle_));
  handle_ = kNoHandle;
}

// Runs take turns on a data file by a named mutex rather than a lock on the
// file, because any handle open on the file makes its replacement fail; a
// waiting run holds none. The mutex is named after the file's full path in
// one case, as the file system matches names, hashed to a fixed length. The
// system hands it to a waiting run when its holder dies. It serves the runs
// of one logon session.
Error open_data_file(const char* name, DataFile& data, const std::function<void()>& on_wait) {
  RunFiles& files = run_files;
  // The lock is named before the file is opened: a handle on it, however
  // brief, could make the replacement of the run that holds the lock fail.
  const std::wstring named = full_path(wide_name(name));
  if (const Error fault = injected_fault(FaultPoint::lock)) return fault;
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, lock_name(named).c_str());
  if (mutex == nullptr) return static_cast<Error>(GetLastError());
  data.lock.release();
  data.lock.handle_ = to_native(mutex);
  DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_TIMEOUT) {
    if (on_wait) on_wait();
    waited = WaitForSingleObject(mutex, INFINITE);
  }
  // WAIT_ABANDONED: the holder died. The file is whole all the same, the old
  // one or the new, and what it left beside it is cleared by the caller.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const Error error = static_cast<Error>(GetLastError());
    data.lock.release();
    return error;
  }

  const std::wstring path = final_path(named);
  if (!copy_text(path, files.data_file)) {
    data.lock.release();
    return ERROR_FILENAME_EXCED_RANGE;
  }
  const std::string utf8_path = utf8_name(path);
  File file;
  bool created = false;
  Error opened = open_handle(utf8_path.c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING, 0, file);
  if (opened == ERROR_FILE_NOT_FOUND) {
    opened = open_handle(utf8_path.c_str(), GENERIC_READ, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, file);
    created = opened == 0;
    files.created = created;
  }
  auto fail = [&](Error error) {
    file.reset();
    abandon_run();
    data.lock.release();
    return error;
  };
  if (opened != 0) return fail(opened);
  BY_HANDLE_FILE_INFORMATION status;
  if (!GetFileInformationByHandle(to_handle(file.native()), &status)) return fail(static_cast<Error>(GetLastError()));
  if (status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) return fail(kReadOnlyFile);
  if (const Error error = file_info(file, data.info)) return fail(error);

  const std::size_t slash = path.find_last_of(L"\\/");
  data.path = utf8_path;
  data.folder = slash == std::wstring::npos ? "." : utf8_name(path.substr(0, slash));
  data.name = utf8_name(slash == std::wstring::npos ? path : path.substr(slash + 1));
  data.file = std::move(file);
  data.kept = {static_cast<std::uint32_t>(status.dwFileAttributes & kKeptAttributes), 0, 0};
  data.created = created;
  files.replaced = false;
  return 0;
}

void release(DataFile& data) {
  data.mapping.reset();
  data.file.reset();
  data.lock.release();
}

void remove_leftovers(const DataFile& data, const std::function<bool(std::string_view)>& is_leftover) {
  const std::wstring folder = wide_name(data.folder);
  const std::wstring data_name = wide_name(data.name);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    // The file system ignores case, so a leftover may show the data file's
    // name in another case than the data file has it; it is judged with the
    // data file's.
    std::wstring judged = name;
    if (name.size() >= data_name.size() && folded(name.substr(0, data_name.size())) == folded(data_name)) {
      judged = data_name + name.substr(data_name.size());
    }
    if (is_leftover(utf8_name(judged)) && injected_fault(FaultPoint::unlink) == 0) {
      DeleteFileW((folder + L"\\" + name).c_str());
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

NewFile::~NewFile() {
  if (committed_) return;
  file_.reset();
  if (run_files.pending_made.exchange(false)) DeleteFileW(run_files.pending);
}

Error NewFile::create(const DataFile&, const std::string& pending, const std::string&) {
  // The old file needs no second name here: MoveFileExW's write-through
  // replacement is on disk when it returns, and a failure before it leaves
  // the old file in place.
  RunFiles& files = run_files;
  if (!copy_text(wide_name(pending), files.pending)) return ERROR_FILENAME_EXCED_RANGE;
  // Shared for deleting, so that a stop that comes on another thread while
  // it is written can remove it; DELETE access to rename it by its handle.
  files.pending_made = true;
  const Error error = open_handle(pending.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, file_);
  if (error != 0) files.pending_made = false;
  return error;
}

Error NewFile::write(std::span<const std::byte> bytes) {
  if (const Error error = write_all(file_, bytes)) return error;
  written_ += bytes.size();
  return 0;
}

namespace {

// Whether another program holds `path` open in a way that keeps it from
// being replaced: without sharing deletion.
bool held_by_another_program(const wchar_t* path) {
  const HANDLE probe = CreateFileW(path, DELETE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Windows 10 1809 and later, on NTFS, rename over a file that others have
// open with sharing for deletion, as POSIX does; elsewhere (and under wine)
// the call is refused, and MoveFileExW is what there is.
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2;

bool rename_by_handle(HANDLE file, const std::wstring& to) {
  const std::size_t size = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(size);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  to.copy(rename->FileName, to.size());
  return SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), rename,
                                    static_cast<DWORD>(size)) != 0;
}

// Virus scanners, indexers and backups open a file for a moment, and the
// replacement fails while they have it: it is tried again for a second
// before another program's handle is taken as there to stay.
Error replace_by_name(const wchar_t* from, const wchar_t* to) {
  constexpr int kTries = 20;
  constexpr DWORD kPauseMs = 50;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return static_cast<Error>(error);
    if (attempt == kTries) return held_by_another_program(to) ? ERROR_SHARING_VIOLATION : static_cast<Error>(error);
    Sleep(kPauseMs);
  }
}

}  // namespace

Error NewFile::commit(DataFile& data, CommitStep& step) {
  RunFiles& files = run_files;
  const HANDLE file = to_handle(file_.native());
  // Nothing of the old file is read from here on, and a handle or a mapping
  // of it would keep it from being replaced. The mapping is given back
  // before the sync, while the disk is still busy with the new file.
  data.mapping.reset();
  data.file.reset();
  step = CommitStep::mode;
  if (const Error fault = injected_fault(FaultPoint::chmod)) return fault;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = data.kept.mode != 0 ? data.kept.mode : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
    return static_cast<Error>(GetLastError());
  }
  step = CommitStep::sync;
  if (const Error error = sync(file_)) return error;

  // A stop that comes meanwhile waits: it finds the old file in place or the
  // new one, never the step between.
  const HeldStopSignals held;
  step = CommitStep::replace;
  if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
  if (rename_by_handle(file, files.data_file)) {
    // The new name reaches the disk with the file's own metadata.
    (void)FlushFileBuffers(file);
  } else {
    file_.reset();
    if (const Error error = replace_by_name(files.pending, files.data_file)) return error;
  }
  files.pending_made = false;
  files.created = false;
  files.replaced = true;
  committed_ = true;
  file_.reset();
  return 0;
}

bool abandon_run() {
  RunFiles& files = run_files;
  if (files.replaced) return false;
  // Each was opened sharing deletion, so it goes even while still open.
  if (files.pending_made.exchange(false)) DeleteFileW(files.pending);
  if (files.created.exchange(false)) {
    WIN32_FILE_ATTRIBUTE_DATA status;
    if (GetFileAttributesExW(files.data_file, GetFileExInfoStandard, &status) && status.nFileSizeHigh == 0 &&
        status.nFileSizeLow == 0) {
      DeleteFileW(files.data_file);
    }
  }
  return true;
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

}  // namespace os
