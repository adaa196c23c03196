// The OS layer on Windows: files by the wide-character API, names converted
// from UTF-8, failures as Win32 error codes. The console's part is in
// windows/process.cc, the data file's lock, replacement and rollback in
// windows/data_file.cc.
#include "os/windows/run_state.h"
#include "os/windows/windows.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <random>
#include <system_error>
#include <thread>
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
  if (error == kLinkToNothing) return "a symbolic link to a file that does not exist";
  if (error == kChangedWhileOpened) return "changed by other programs while being opened";
  if (error == kChangedWhileRead) return "changed by another program while the run read it";
  if (error == kRemovedMeanwhile) return "removed by another program meanwhile";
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

bool is_missing(Error error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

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

std::wstring system_name(std::wstring name) {
  // Windows refuses a full path of MAX_PATH characters or more, its end
  // included, unless an administrator has turned long paths on, which the
  // manifest's longPathAware then lets the program use. A literal path
  // (\\?\C:\..., \\?\UNC\server\share\...) is taken up to 32,767
  // characters wherever the program runs, so a long name is given as one.
  if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\")) return name;
  const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed <= MAX_PATH) return name;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return name;
  full.resize(length);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC" + full.substr(1);
  return L"\\\\?\\" + full;
}

std::wstring system_name(std::string_view utf8) { return system_name(wide_name(utf8)); }

std::uint64_t journal_id(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION status;
  if (!GetFileInformationByHandle(handle, &status)) return 0;
  return (std::uint64_t{status.nFileIndexHigh} << 32) | status.nFileIndexLow;
}

Error open_handle(const char* path, DWORD access, DWORD sharing, DWORD disposition, DWORD flags,
                  File& file) {
  if (const Error fault = injected_fault(FaultPoint::open)) return fault;
  const HANDLE handle =
      CreateFileW(system_name(path).c_str(), access, sharing, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<Error>(GetLastError());
  file = File(to_native(handle));
  // Files have no mode bits here; the journal gives the one a POSIX system
  // would show.
  if (disposition == CREATE_NEW && journal_kept()) {
    journal("create\t" + std::to_string(journal_id(handle)) + "\t644", path);
  }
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

namespace {

// A pipe or a device (NUL, CON, COM1) has no volume and no file number. It
// is given one of these, which no file has: standard input's own for every
// handle of standard input's object, and another for every other handle.
constexpr std::uint64_t kNoVolume = ~std::uint64_t{0};
constexpr std::uint64_t kStandardInputNumber = 0;
std::atomic<std::uint64_t> last_other_number{0};

// Whether two handles may stand for one object. Windows 10 tells; an older
// system cannot, and every pipe and device is then taken for it.
bool same_object(HANDLE one, HANDLE other) {
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const Compare compare = [] {
    const HMODULE module = GetModuleHandleW(L"kernelbase.dll");
    return module != nullptr ? reinterpret_cast<Compare>(reinterpret_cast<void (*)()>(
                                   GetProcAddress(module, "CompareObjectHandles")))
                             : nullptr;
  }();
  return one == other || compare == nullptr || compare(one, other);
}

}  // namespace

Error file_info(const File& file, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION status;
  const HANDLE handle = to_handle(file.native());
  if (!GetFileInformationByHandle(handle, &status)) {
    // Pipes and character devices have no such information: only a disk
    // file can be the same file as another, or as standard input.
    info = {};
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN) return static_cast<Error>(GetLastError());
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    info.id = {kNoVolume, input != nullptr && input != INVALID_HANDLE_VALUE && same_object(handle, input)
                              ? kStandardInputNumber
                              : ++last_other_number};
    return 0;
  }
  info.id = {status.dwVolumeSerialNumber,
             (std::uint64_t{status.nFileIndexHigh} << 32) | status.nFileIndexLow};
  info.size = (std::uint64_t{status.nFileSizeHigh} << 32) | status.nFileSizeLow;
  info.folder = (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.folder && GetFileType(to_handle(file.native())) == FILE_TYPE_DISK;
  info.type = GetFileType(to_handle(file.native())) | (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  info.modified = static_cast<std::int64_t>((std::uint64_t{status.ftLastWriteTime.dwHighDateTime} << 32) |
                                            status.ftLastWriteTime.dwLowDateTime);
  return 0;
}

Error path_info(const char* path, FileInfo& info) {
  // Opened for its attributes alone, which no holder of the file refuses.
  const HANDLE handle = CreateFileW(system_name(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return static_cast<Error>(GetLastError());
  const File opened(to_native(handle));
  return file_info(opened, info);
}

Error stream_info(Stream stream, FileInfo& info) {
  File view(standard_stream(stream));
  if (!view.is_open()) return ERROR_INVALID_HANDLE;
  const Error error = file_info(view, info);
  view.release();  // the process's own
  return error;
}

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

// Standard input is named "-" alone: Windows has no name of its own for it.
bool names_standard_input(const char*) { return false; }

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
    LARGE_INTEGER offset{};
    if (counted && journal_kept()) SetFilePointerEx(handle, LARGE_INTEGER{}, &offset, FILE_CURRENT);
    if (!WriteFile(handle, at, asked, &n, nullptr)) return static_cast<Error>(GetLastError());
    if (n == 0) return ERROR_WRITE_FAULT;
    if (counted && journal_kept()) {
      journal_write(journal_id(handle), static_cast<std::uint64_t>(offset.QuadPart),
                    {reinterpret_cast<const std::byte*>(at), n});
    }
    at += n;
    size -= n;
  }
  return 0;
}

Error write_all(const File& file, std::span<const std::byte> bytes) {
  return write_handle(to_handle(file.native()), bytes.data(), bytes.size(), true);
}

void MappedFile::reset() {
  if (reader_.joinable()) {
    stop_reading_ = true;
    reader_.join();
    stop_reading_ = false;
  }
  if (data_ != nullptr) UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
  if (watched_.is_open()) {
    HANDLE watched = to_handle(watched_.native());
    run_state.mapped.compare_exchange_strong(watched, nullptr);
  }
  watched_.reset();
}

namespace {

// A range of memory as PrefetchVirtualMemory takes it (WIN32_MEMORY_RANGE_ENTRY).
struct MemoryRange {
  void* start;
  SIZE_T size;
};

// The file is asked for in steps of this much, so that a reset need not
// wait for the whole of a large one.
constexpr std::size_t kStep = std::size_t{32} << 20;

// Has the system read the first `length` bytes of the mapping at `data`
// into its cache, a step at a time, in large reads rather than a page fault
// at a time; ends early when `stop` is set. Windows 8 and later have the
// call; it is looked up when first needed, and without it, or where it
// fails (as it may under another system's Windows layer, or short of
// memory), the pages come in as they are touched.
void read_ahead(const std::byte* data, std::size_t length, const std::atomic<bool>& stop) {
  using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, MemoryRange*, ULONG);
  static const Prefetch call = [] {
    const HMODULE module = GetModuleHandleW(L"kernel32.dll");
    return module != nullptr ? reinterpret_cast<Prefetch>(reinterpret_cast<void (*)()>(
                                   GetProcAddress(module, "PrefetchVirtualMemory")))
                             : nullptr;
  }();
  for (std::size_t at = 0; call != nullptr && at < length && !stop.load(std::memory_order_relaxed); at += kStep) {
    MemoryRange step{const_cast<std::byte*>(data + at), std::min(kStep, length - at)};
    if (!call(GetCurrentProcess(), 1, &step, 0)) return;
  }
}

// How much of a file may be read into the cache ahead of its use: half the
// memory the system has at hand, so that it pushes out neither its own pages
// nor other programs', and leaves room for what the run needs meanwhile.
std::size_t read_ahead_budget() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return static_cast<std::size_t>(std::min<DWORDLONG>(status.ullAvailPhys / 2, SIZE_MAX));
}

}  // namespace

Error map_file(const File& file, std::size_t length, MappedFile& mapped, MappedUse use) {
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
  HANDLE watched = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), to_handle(file.native()), GetCurrentProcess(), &watched, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    mapped.watched_ = File(to_native(watched));
    run_state.mapped_length = length;
    run_state.mapped = watched;
  }
  // Read by its faults, a file not in the cache comes in a small piece at a
  // time, at a fraction of the disk's pace: the system is asked for it all
  // first, or meanwhile.
  const std::byte* const start = static_cast<const std::byte*>(data);
  const std::size_t ahead = std::min(length, read_ahead_budget());
  // A mapping of one step is read in at once.
  if (use == MappedUse::in_turn && ahead > kStep) {
    // A system that refuses another thread leaves the pages to come in as
    // they are touched.
    try {
      mapped.reader_ = std::thread(read_ahead, start, ahead, std::cref(mapped.stop_reading_));
    } catch (const std::system_error&) {
    }
    return 0;
  }
  read_ahead(start, ahead, mapped.stop_reading_);
  return 0;
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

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
// The command line.

namespace os {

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

bool wildcard_matches(std::wstring_view pattern, std::wstring_view name) {
  // Whether pattern[p...] matches name[n...], for every p and n, found from
  // the ends back: at(p, n) depends only on cells further on.
  const std::size_t width = name.size() + 1;
  std::vector<char> match((pattern.size() + 1) * width, 0);
  auto at = [&](std::size_t p, std::size_t n) -> char& { return match[p * width + n]; };
  const bool dotless = name.find(L'.') == std::wstring_view::npos;
  at(pattern.size(), name.size()) = 1;
  // Whether the pattern from p on is one or more wildcards and nothing else.
  std::size_t wildcards_from = pattern.size();
  while (wildcards_from > 0 && (pattern[wildcards_from - 1] == L'*' || pattern[wildcards_from - 1] == L'?')) {
    --wildcards_from;
  }
  for (std::size_t p = pattern.size(); p-- > 0;) {
    const wchar_t c = pattern[p];
    for (std::size_t n = name.size() + 1; n-- > 0;) {
      const bool more = n < name.size();
      const bool at_dot_or_end = !more || name[n] == L'.';
      bool matched;
      if (c == L'*') {
        matched = at(p + 1, n) || (more && at(p, n + 1));
      } else if (c == L'?') {
        // One character but a dot, or none where the name has its dot or ends.
        matched = (more && name[n] != L'.' && at(p + 1, n + 1)) || (at_dot_or_end && at(p + 1, n));
      } else if (c == L'.') {
        // A dot, or the end of a name that has none or of one that the
        // pattern's wildcards are to match to its end.
        matched = (more && name[n] == L'.' && at(p + 1, n + 1)) ||
                  (!more && (dotless || (p + 1 == wildcards_from && p + 1 < pattern.size())) && at(p + 1, n));
      } else {
        matched = more && name[n] == c && at(p + 1, n + 1);
      }
      at(p, n) = matched;
    }
  }
  return at(0, 0) != 0;
}

std::vector<std::string> list_names(const std::string& argument) {
  const std::wstring wide = wide_name(argument);
  // The folder part is kept as typed, "C:" and "lists\" alike. The ? of the
  // prefix that marks a path as literal, \\?\, is no wildcard.
  const std::size_t cut = wide.find_last_of(L"\\/:") + 1;  // 0 when there is none
  const std::size_t literal = wide.starts_with(L"\\\\?\\") ? 4 : 0;
  const std::wstring folder = wide.substr(0, cut), pattern = wide.substr(cut);
  if (cut < literal || pattern.find_first_of(L"*?") == std::wstring::npos ||
      folder.find_first_of(L"*?", literal) != std::wstring::npos) {
    return {argument};
  }
  // Every name of the folder, matched here rather than by the system, which
  // would match the short 8.3 names too ("*.TXT" finding "notes.txt1").
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW(system_name(folder + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return {argument};
  const std::wstring wanted = folded(pattern);
  std::vector<std::pair<std::wstring, std::wstring>> matched;  // in one case, as found
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L".." || (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
      continue;
    }
    std::wstring in_one_case = folded(std::wstring(name));
    if (wildcard_matches(wanted, in_one_case)) matched.emplace_back(std::move(in_one_case), name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  if (matched.empty()) return {argument};
  std::sort(matched.begin(), matched.end());
  std::vector<std::string> names;
  names.reserve(matched.size());
  for (const auto& [in_one_case, name] : matched) names.push_back(utf8_name(folder + name));
  return names;
}

std::string_view help_word() { return "/?"; }

std::string_view screen_word() { return "console"; }

unsigned console_code_page() {
  // The OEM code page of the system's locale: GetOEMCP() gives UTF-8 in a
  // program whose manifest makes UTF-8 its code page, as this one's does.
  DWORD code_page = 0;
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&code_page), sizeof code_page / sizeof(WCHAR)) == 0) {
    return 0;
  }
  return code_page;
}

}  // namespace os
