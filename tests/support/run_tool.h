// Runs the built tool the way a user or a script does: in a folder of its
// own, answers on standard input, and everything it leaves behind to look at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dromel_test {

// Paths of the built executables, set by the build.
inline constexpr const char* kDromel = DROMEL_PATH;
inline constexpr const char* kDromelFaulty = DROMEL_FAULTY_PATH;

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
  std::vector<std::string> env;  // "NAME=value" added to the environment
};

// Runs the tool in `dir` with `input` on standard input and waits for it.
RunResult run_dromel(const std::filesystem::path& dir, std::string_view input,
                     const RunOptions& options = {});

// The exact standard output of a run that gets through both questions, up to
// where the list conversion starts.
std::string dialogue_prefix();

}  // namespace dromel_test
