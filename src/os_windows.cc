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

// The data file's name folded to one case, as the file system compares
// names, for naming the lock.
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
  const DWORD written = GetFullPathNameW(name.c_str(), length, full.data(), nullptr);
  full.resize(written);
  return full;
}

// The new file's name while it is being written, for the stop handler to
// remove it from whatever thread the stop comes on. Set before the file is
// made; `pending` says whether it exists.
wchar_t pending_name[MAX_PATH + 64];
std::atomic<bool> pending{false};

constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A file that cannot be written may not be replaced either: Windows refuses
// both for a read-only file, and under wine as an administrator only the
// attribute says so.
constexpr Error kReadOnlyFile = ERROR_FILE_READ_ONLY;

}  // namespace

void RunLock::release() {
  if (handle_ == kNoHandle) return;
  ReleaseMutex(to_handle(handle_));
  CloseHandle(to_handle(handle_));
  handle_ = kNoHandle;
}

// Runs take turns on a data file by a named mutex, not by a lock on the file:
// any handle open on the file would make its replacement fail. The name comes
// from the file's full path in one case, as the file system matches names,
// hashed to a fixed length (object names are short); the system gives the
// mutex to a waiting run when its holder dies. It serves the runs of one
// logon session, as a lock on the file would serve one machine.
Error open_data_file(const char* name, DataFile& data, const std::function<void()>& on_wait) {
  const std::wstring path = full_path(wide_name(name));
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : folded(path)) {
    hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  }
  wchar_t lock_name[64];
  swprintf(lock_name, std::size(lock_name), L"Local\\dromel-data-file-%016llx", static_cast<unsigned long long>(hash));

  if (const Error fault = injected_fault(FaultPoint::lock)) return fault;
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, lock_name);
  if (mutex == nullptr) return static_cast<Error>(GetLastError());
  RunLock lock;
  lock.handle_ = to_native(mutex);
  DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_TIMEOUT) {
    on_wait();
    waited = WaitForSingleObject(mutex, INFINITE);
  }
  // WAIT_ABANDONED: the holder died; the file is whole all the same, as the
  // old file or the new one, and its leftovers go below.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const Error error = static_cast<Error>(GetLastError());
    CloseHandle(mutex);
    lock.handle_ = kNoHandle;
    return error;
  }

  File file;
  bool created = false;
  Error error = open_handle(utf8_name(path).c_str(), GENERIC_READ, kShareAll, OPEN_EXISTING, 0, file);
  if (error == ERROR_FILE_NOT_FOUND) {
    error = open_handle(utf8_name(path).c_str(), GENERIC_READ, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, file);
    created = error == 0;
  }
  if (error != 0) return error;
  FileInfo info;
  if (const Error error = file_info(file, info)) return error;
  BY_HANDLE_FILE_INFORMATION status;
  if (!GetFileInformationByHandle(to_handle(file.native()), &status)) return static_cast<Error>(GetLastError());
  if (status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) return kReadOnlyFile;

  data.path = utf8_name(path);
  data.lock = std::move(lock);
  data.file = std::move(file);
  data.info = info;
  data.kept = {static_cast<std::uint32_t>(status.dwFileAttributes & kKeptAttributes), 0, 0};
  data.created = created;
  return 0;
}

void abandon_data_file(DataFile& data) {
  data.mapping.reset();
  data.file.reset();
  // Only the run holding the lock made it, and nothing was put in its place.
  if (data.created) DeleteFileW(wide_name(data.path).c_str());
  data.created = false;
  data.lock.release();
}

void release(DataFile& data) {
  data.mapping.reset();
  data.file.reset();
  data.lock.release();
}

void remove_leftovers(const DataFile& data, bool (*is_leftover)(std::string_view name)) {
  const std::wstring path = wide_name(data.path);
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash);
  const std::wstring data_name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    // The file system ignores case, so a run's leftover may show in another
    // case than the data file's name has here.
    if (name.size() > data_name.size() && folded(name.substr(0, data_name.size())) == folded(data_name)) {
      const std::wstring shown = data_name + name.substr(data_name.size());
      if (is_leftover(utf8_name(shown))) {
        if (injected_fault(FaultPoint::unlink) == 0) DeleteFileW((folder + L"\\" + name).c_str());
      }
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

std::uint64_t random_bits() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

NewFile::~NewFile() {
  if (!in_place_) {
    file_.reset();
    discard_new_file_now();
  }
}

Error NewFile::create(const DataFile& data, const char* name) {
  const std::wstring path = wide_name(data.path);
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring named = (slash == std::wstring::npos ? L"" : path.substr(0, slash + 1)) + wide_name(name);
  if (named.size() >= std::size(pending_name)) return ERROR_FILENAME_EXCED_RANGE;
  named.copy(pending_name, named.size());
  pending_name[named.size()] = L'\0';
  // Shared for deleting, so that a stop that comes while it is being written
  // can remove it; DELETE access for renaming it by its handle.
  pending = true;
  const Error error = open_handle(utf8_name(named).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, file_);
  if (error != 0) pending = false;
  return error;
}

Error NewFile::write(std::span<const std::byte> bytes) {
  return write_handle(to_handle(file_.native()), bytes.data(), bytes.size(), true);
}

namespace {

// Whether another program holds `path` open in a way that keeps it from
// being replaced: it did not share deleting.
bool held_by_another_program(const wchar_t* path) {
  const HANDLE probe = CreateFileW(path, DELETE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Windows 10 1809 and later on NTFS can rename over a file that others have
// open (with sharing for delete), as POSIX does; elsewhere the call is
// refused and MoveFileExW is what there is.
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

}  // namespace

Error NewFile::commit(DataFile& data, const char*& step) {
  const HANDLE file = to_handle(file_.native());
  step = "keeping its attributes";
  if (const Error fault = injected_fault(FaultPoint::chmod)) return fault;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = data.kept.mode != 0 ? data.kept.mode : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) return static_cast<Error>(GetLastError());
  step = "syncing the new file";
  if (const Error error = sync(file_)) return error;

  // Nothing reads the old file from here on; an open handle or a mapping of
  // it would keep it from being replaced.
  data.mapping.reset();
  data.file.reset();
  step = "putting the new file in place";
  const std::wstring path = wide_name(data.path);
  const StopGuard guard;
  if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
  if (rename_by_handle(file, path)) {
    // The rename's entry reaches the disk with the file's own metadata.
    (void)FlushFileBuffers(file);
  } else {
    file_.reset();
    if (!MoveFileExW(pending_name, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const DWORD error = GetLastError();
      if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
          held_by_another_program(path.c_str())) {
        return ERROR_SHARING_VIOLATION;
      }
      return static_cast<Error>(error);
    }
  }
  pending = false;
  in_place_ = true;
  file_.reset();
  data.created = false;
  return 0;
}

void discard_new_file_now() {
  if (pending.exchange(false)) DeleteFileW(pending_name);
}

}  // namespace os
