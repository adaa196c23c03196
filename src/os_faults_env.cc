// The test build's faults: DROMEL_FAULT="POINT:N[:ERRNO]" makes the Nth call
// at POINT (one of the names in os::kFaultPoints) fail with ERRNO, EIO unless
// given. A name that is no fault point, or a malformed setting, ends the
// program with status 2 before it does anything, so that a test can never
// believe it failed a call it did not. When DROMEL_FAULT_HIT names a file,
// the failed call is noted there, so that a test can tell a fault the run
// never reached from one it took in its stride. Linked only into the test
// build.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os.h"

namespace {

struct Plan {
  os::FaultPoint point{};
  long call = 0;  // 0: no fault
  int error = EIO;
};

[[noreturn]] void refuse(const std::string& message) {
  os::write_error_now("dromel_faulty: " + message + "\n");
  os::exit_now(2);
}

bool read_number(std::string_view text, auto& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc{} && end == text.data() + text.size() && number > 0;
}

Plan read_plan() {
  Plan plan;
  const char* setting = std::getenv("DROMEL_FAULT");
  if (setting == nullptr || *setting == '\0') return plan;
  const std::string_view text(setting);
  const std::string_view name = text.substr(0, text.find(':'));
  bool known = false;
  for (const auto& [point, point_name] : os::kFaultPoints) {
    if (name == point_name) {
      plan.point = point;
      known = true;
    }
  }
  if (!known) refuse("unknown fault point \"" + std::string(name) + "\"");

  const std::string_view rest = text.substr(std::min(text.size(), name.size() + 1));
  const std::string_view call = rest.substr(0, rest.find(':'));
  const bool has_error = call.size() < rest.size();
  if (!read_number(call, plan.call) ||
      (has_error && !read_number(rest.substr(call.size() + 1), plan.error))) {
    refuse("DROMEL_FAULT \"" + std::string(text) + "\" is not POINT:N[:ERRNO]");
  }
  return plan;
}

// Read as the program starts, before anything else runs.
const Plan plan = read_plan();

void note_hit() {
  const char* path = std::getenv("DROMEL_FAULT_HIT");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fputs(std::getenv("DROMEL_FAULT"), file);
    std::fclose(file);
  }
}

}  // namespace

os::Error os::injected_fault(FaultPoint point) {
  // Counted across threads: the run's helpers allocate too.
  static std::atomic<long> calls = 0;
  if (plan.call == 0 || point != plan.point || calls.fetch_add(1) + 1 != plan.call) return 0;
  note_hit();
  return plan.error;
}
