// What the robustness tests share: lists made to measure, a small file system
// of their own to fill up or make read-only, and the checks that say a data
// file is whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "run_tool.h"

namespace dromel_test {

// Whether the tool runs under AddressSanitizer (with its leak checker).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Whether the tool runs under an emulator (a build for another processor,
// under qemu-user), whose own memory a run's peak counts.
#if DROMEL_TEST_EMULATED
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

// Whether a run's peak memory says anything of the tool's. Not under
// AddressSanitizer, which keeps memory of its own beside every block and
// makes this test process big (a run's peak counts what it shared with this
// process before exec), nor under an emulator.
inline constexpr bool kPeakMemoryCounts = !kAddressSanitizer && !kEmulated;

// A list of `headers` header lines with keys PREFIX0, PREFIX1, ... each
// followed by `values` distinct numbers, ten to a line, so that every number
// makes a record of its own and no two records are duplicates.
std::string make_list(std::string_view prefix, std::size_t headers, std::size_t values);

// A run of `dromel -nq LIST.TXT` in `dir` on the first `cpus` CPUs this
// process may use, and its peak memory.
struct MeasuredRun {
  RunResult result;
  long max_rss_kib = 0;
};
MeasuredRun new_file_on_cpus(const std::filesystem::path& dir, unsigned cpus);

// The answers that convert LIST.TXT in append mode ("a") or new mode ("n").
std::string answers(std::string_view list, char mode);

// The bytes of a file anywhere.
std::string read_file(const std::filesystem::path& path);

// Every name in a folder, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& dir);

// Whether the run started as process `pid` holds a lock on a file or folder:
// it does from when it has the data file until it is done with it.
bool holds_a_lock(pid_t pid);

// Whether the run started as process `pid` holds a lock on `file` itself:
// a run does on DROMEL.DAT from when it has read what the file is until it
// is done with it.
bool holds_a_lock_on(pid_t pid, const std::filesystem::path& file);
// Whether the run started as process `pid` has read the old records of
// `file`, its data file, which it maps once it is sure it holds the lock
// on that very file: an appending run is past its opening of DROMEL.DAT.
bool has_read_records_of(pid_t pid, const std::filesystem::path& file);

// Whether the process `pid` is blocked waiting for a lock on a file, as a run
// waits for another to finish with DROMEL.DAT.
bool waits_for_a_lock(pid_t pid);

// A tmpfs of `size_kib` mounted on `dir` (which is created) for as long as
// this lives. Mounting needs root: `mounted()` says whether it worked.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& dir, std::size_t size_kib);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  bool remount_read_only();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Fills the file system that holds `dir` with the file FILLER until at most
// `room` bytes are left.
void fill_file_system(const std::filesystem::path& dir, std::size_t room);

// Whether two file contents are the same bytes; says where they part if not,
// without printing megabytes.
::testing::AssertionResult same_bytes(std::string_view got, std::string_view want);

// Fails the test unless `bytes` is a data file as a finished run leaves it:
// whole records in strictly ascending record order, none with the drop mark.
void expect_rewritten_data_file(std::string_view bytes);

}  // namespace dromel_test
