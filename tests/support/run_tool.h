// Runs the built tool the way a user or a script does: in a folder of its
// own, answers on standard input, and everything it leaves behind to look at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace dromel_test {

// Paths of the built executables, set by the build.
inline constexpr const char* kDromel = DROMEL_PATH;
inline constexpr const char* kDromelFaulty = DROMEL_FAULTY_PATH;
inline constexpr const char* kDromelDump = DROMEL_DUMP_PATH;
// The folder of the example list shipped with the tool.
inline constexpr const char* kExamplesDir = DROMEL_EXAMPLES_DIR;

// A fresh folder under the system's temporary folder, removed afterwards.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  void write(std::string_view name, std::string_view bytes) const;
  std::string read(std::string_view name) const;
  bool exists(std::string_view name) const;
  // Names of everything in the folder, sorted.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 if killed by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct RunOptions {
  const char* binary = kDromel;
  std::vector<std::string> args = {};  // the command-line arguments
  std::vector<std::string> env = {};  // "NAME=value" added to the environment
  // At most this many bytes of standard output are kept: the last ones, so
  // that a run of millions of progress lines can still be checked at its end.
  std::size_t kept_out = std::numeric_limits<std::size_t>::max();
  // When not 0, the run may use only this many of the CPUs this process may
  // use, the first ones of its affinity mask.
  unsigned cpus = 0;
};

// How many CPUs this process may run on.
unsigned usable_cpus();
// Lets this process run on the first `count` CPUs of its affinity mask
// alone; for a child between fork and exec.
bool keep_first_cpus(unsigned count);

// What execve needs to start a run: its arguments, and this process's
// environment without the DROMEL_ variables, plus the run's own. Made before
// the fork, so that the child has nothing to allocate.
struct ExecVectors {
  std::vector<std::string> env_text;
  std::vector<char*> argv, env;
};
ExecVectors exec_vectors(const RunOptions& options);

// Runs the tool in `dir` with `input` on standard input and waits for it.
RunResult run_dromel(const std::filesystem::path& dir, std::string_view input,
                     const RunOptions& options = {});

// The exact standard output of a run that gets through both questions, up to
// where the list conversion starts.
std::string dialogue_prefix();

// The title screen as it is shown when standard output is not a terminal.
std::string title_screen();

// The progress lines "TEXT -> 1\r" up to "TEXT -> LAST\r", as a run that is
// not on a terminal shows them; empty when `last` is 0.
std::string progress_lines(std::string_view text, std::uint64_t last);

// A 54-byte record of DROMEL.DAT as the tool writes it: each text followed by
// zero bytes up to the end of its field.
std::string record_image(std::string_view key, std::string_view tag, std::string_view value,
                         std::string_view label);

}  // namespace dromel_test
