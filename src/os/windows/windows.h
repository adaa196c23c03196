// What the parts of the Windows layer share: files (windows/file.cc), the
// console and the process (windows/process.cc) and the data file
// (windows/data_file.cc).
// Only os/windows/*.cc and their test include it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "os/file.h"
#include "os/process.h"

namespace os {

// Failures of this layer's own, beside the system's codes: codes with the
// bit that the system leaves to applications.
constexpr Error kLinkToNothing = 0x20000001;
constexpr Error kChangedWhileOpened = 0x20000002;
// The data file was written to, or removed, while the run was at work.
constexpr Error kChangedWhileRead = 0x20000003;
constexpr Error kRemovedMeanwhile = 0x20000004;

// Every open for reading shares reading, writing and deleting, so that it
// never stands in the way of another program, nor of a run replacing the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE to_handle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline NativeHandle to_native(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

// Names travel through the tool as UTF-8 and reach the system as UTF-16.
// Bytes that are not UTF-8 become U+FFFD, which names no file.
std::wstring wide_name(std::string_view utf8);
std::string utf8_name(std::wstring_view wide);
// A name folded to one case, as the file system compares names.
std::wstring folded(std::wstring name);
// The name to give the system for a file or folder: `name` itself, or its
// full path as a literal path (\\?\...) where that full path is too long
// for a plain one.
std::wstring system_name(std::wstring name);
std::wstring system_name(std::string_view utf8);

// Whether `name` matches `pattern`, both in one case, as DOS and Windows
// match them: `*` is any run of characters, `?` any one but a dot, or none
// where the name has its dot or ends (C?.TXT matches C.TXT), and a dot is
// one, or the end of a name that has none (*.* is every file, NAME.* and
// NAME. match NAME, *. the names without one) or that the pattern's last
// wildcards match to its end (A.B.* matches A.B).
bool wildcard_matches(std::wstring_view pattern, std::wstring_view name);

// CreateFileW with a UTF-8 name; a fault point of the test build.
Error open_handle(const char* path, DWORD access, DWORD sharing, DWORD disposition, DWORD flags,
                  File& file);

// The file's number within its volume, for the test build's journal.
std::uint64_t journal_id(HANDLE handle);

// Writes all of `size` bytes; `counted` makes each write a fault point.
Error write_handle(HANDLE handle, const void* data, std::size_t size, bool counted);

// The console's text convention, as DOS wrote text: each line feed of
// `text` appended to `dos` as CR LF; every other byte, a lone carriage
// return included, as it is.
void append_dos_text(std::string_view text, std::string& dos);

// The console-event handler that on_stop installs, for a test to call as
// Windows does: on a thread of its own.
BOOL WINAPI on_console_event(DWORD event);


}  // namespace os
