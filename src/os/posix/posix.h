// What the parts of the POSIX layer share: files (posix/file.cc), the console
// and the process (posix/process.cc) and the data file
// (posix/data_file.cc). Only os/posix/*.cc and their test include it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "os/file.h"
#include "os/process.h"
#include "os_config.h"

namespace os {

// Failures of this layer's own, beside the errno values.
inline constexpr Error kLinkToNothing = -2;
inline constexpr Error kKeptChanging = -3;
inline constexpr Error kNotRegular = -4;
inline constexpr Error kMadeMeanwhile = -5;
// The data file's name holds another file than the one the run read, or none.
inline constexpr Error kReplacedMeanwhile = -6;
inline constexpr Error kRemovedMeanwhile = -8;
// The file the run read was written to while the run was at work.
inline constexpr Error kChangedWhileRead = -7;

inline int fd_of(NativeHandle handle) { return static_cast<int>(handle); }

// The file's number within its file system, for the test build's journal.
std::uint64_t journal_id(int fd);
// A file made just now, as the journal notes it: its number and mode.
std::string journal_made(int fd);
// When a file's contents last changed, in nanoseconds.
std::int64_t modified_ns(const struct stat& status);
FileInfo info_of(const struct stat& status);
Error describe(int fd, FileInfo& info);
// Opens `path` with `flags` and close-on-exec, going on after an
// interruption; a fault point.
Error open_fd(const char* path, int flags, File& file, mode_t mode = 0666);
// The same of `name` in the folder open as `folder` (AT_FDCWD: the current
// folder), noted in the test build's journal as `noted_as`.
Error open_in(int folder, const char* name, std::string_view noted_as, int flags, File& file, mode_t mode = 0666);
// Writes all of `bytes` to `fd`, going on after an interruption; a fault
// point, and noted in the journal, when `counted`.
Error write_fd(int fd, const void* data, std::size_t size, bool counted);
Error read_fd(int fd, std::span<char> buffer, std::size_t& got);

}  // namespace os
