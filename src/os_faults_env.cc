// The test build's faults: DROMEL_FAULT="POINT:N[:ERRNO]" makes the Nth call
// at POINT (read, write, sync, rename or allocate) fail with ERRNO, EIO
// unless given. Linked only into the test build of the tool.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "os.h"

namespace {

struct Plan {
  os::FaultPoint point{};
  long call = 0;  // 0: no fault
  int error = EIO;
};

Plan read_plan() {
  Plan plan;
  const char* text = std::getenv("DROMEL_FAULT");
  if (text == nullptr) return plan;
  const std::string_view spec(text);
  const std::string_view name = spec.substr(0, spec.find(':'));
  constexpr std::pair<std::string_view, os::FaultPoint> kPoints[] = {
      {"read", os::FaultPoint::read},     {"write", os::FaultPoint::write},
      {"sync", os::FaultPoint::sync},     {"rename", os::FaultPoint::rename},
      {"allocate", os::FaultPoint::allocate}};
  for (const auto& [point_name, point] : kPoints) {
    if (name == point_name) plan.point = point;
  }
  char* rest = nullptr;
  if (name.size() < spec.size()) plan.call = std::strtol(text + name.size() + 1, &rest, 10);
  if (rest != nullptr && *rest == ':') plan.error = static_cast<int>(std::strtol(rest + 1, nullptr, 10));
  return plan;
}

}  // namespace

int os::injected_fault(FaultPoint point) {
  static const Plan plan = read_plan();
  static long calls = 0;
  if (plan.call == 0 || point != plan.point) return 0;
  return ++calls == plan.call ? plan.error : 0;
}
