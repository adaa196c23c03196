// The names a run gives the files it makes beside the data file, and the
// tests that find those a killed run left there, which remove_leftovers in
// each system's os_*_data_file.cc uses. The same on every system.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "os/data_file.h"
#include "os/process.h"

namespace os {

namespace {

// The markers after the data file's name: the new file just before it takes
// the data file's place, the old one until that is on disk, and the backup
// that a run's backup replaces, until that is on disk. All of one length.
constexpr std::string_view kPending = ".dromel~new~";
constexpr std::string_view kPrevious = ".dromel~old~";
constexpr std::string_view kBackup = ".dromel~bak~";
static_assert(kPending.size() == kPrevious.size() && kPending.size() == kBackup.size());
constexpr std::size_t kRandomDigits = 16;

// The part of this run's names after the marker, the same for both.
const std::string& run_name_tail() {
  static const std::string tail = [] {
    char random[kRandomDigits + 1];
    std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(random_bits()));
    return std::to_string(process_id()) + "~" + random;
  }();
  return tail;
}

// Whether `name` is one a run gives beside the data file `data_name` with
// `marker`.
bool is_run_name(std::string_view name, std::string_view data_name, std::string_view marker) {
  if (!name.starts_with(data_name) || !name.substr(data_name.size()).starts_with(marker)) return false;
  const std::string_view rest = name.substr(data_name.size() + marker.size());
  const std::size_t tilde = rest.find('~');
  if (tilde == 0 || tilde == std::string_view::npos) return false;
  const std::string_view pid = rest.substr(0, tilde), random = rest.substr(tilde + 1);
  return pid.find_first_not_of("0123456789") == std::string_view::npos &&
         random.size() == kRandomDigits &&
         random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string run_file_name(std::string_view data_file, RunFileName which) {
  const std::string_view marker = which == RunFileName::pending    ? kPending
                                 : which == RunFileName::previous ? kPrevious
                                                                  : kBackup;
  return std::string(data_file).append(marker).append(run_name_tail());
}

bool is_leftover_name(std::string_view name, std::string_view data_name) {
  return is_run_name(name, data_name, kPending) || is_run_name(name, data_name, kPrevious) ||
         is_run_name(name, data_name, kBackup);
}

std::string backup_name(std::string_view data_name) {
  // The name's last extension, if it has one, gives way to BAK, in the
  // case of the letters it had; a name that is a backup's already, or has
  // no extension, gains one.
  const std::size_t dot = data_name.rfind('.');
  const bool extension = dot != std::string_view::npos && dot > 0 && dot + 1 < data_name.size();
  const std::string_view stem = extension ? data_name.substr(0, dot) : data_name;
  const std::string_view old_extension = extension ? data_name.substr(dot + 1) : std::string_view();
  const bool lower = !old_extension.empty() && std::all_of(old_extension.begin(), old_extension.end(), [](char c) {
    return c < 'A' || c > 'Z';
  }) && std::any_of(old_extension.begin(), old_extension.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const std::string_view bak = lower ? ".bak" : ".BAK";
  std::string made(stem);
  if (old_extension.size() == 3 && (old_extension == "BAK" || old_extension == "bak")) made = data_name;
  return made.append(bak);
}

std::string_view leftover_tail(std::string_view name, std::string_view data_name) {
  if (!is_leftover_name(name, data_name)) return {};
  // The markers are of one length.
  return name.substr(data_name.size() + kPending.size());
}


bool names_one_of(const std::string& path, std::span<const FileId> files) {
  FileInfo info;
  return !files.empty() && path_info(path.c_str(), info) == 0 &&
         std::find(files.begin(), files.end(), info.id) != files.end();
}

}  // namespace os
