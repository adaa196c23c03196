#include "data_file.h"

#include <cstdio>
#include <string_view>

namespace {

// Markers of the names a run gives files beside the data file: the new file
// just before it takes the data file's place, and the old one until that is
// on disk. A name is the data file's name, the marker, the process number,
// "~" and 16 random hexadecimal digits, a form no person would choose. Only
// the run holding the lock makes them, so any found by a run that holds it
// were left by a run that was killed.
constexpr std::string_view kUnfinished = ".dromel~new~";
constexpr std::string_view kPrevious = ".dromel~old~";
constexpr std::size_t kRandomDigits = 16;

// The part of this run's names after the marker, the same for both.
const std::string& run_name_tail() {
  static const std::string tail = [] {
    char random[kRandomDigits + 1];
    std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(os::random_bits()));
    return std::to_string(os::process_id()) + "~" + random;
  }();
  return tail;
}

std::string run_name(const LockedDataFile& data, std::string_view marker) {
  return data.path + std::string(marker) + run_name_tail();
}

// Whether `name` is one a run gives beside the data file `data_file` with
// `marker`: exactly the form described above.
bool is_run_name(std::string_view name, std::string_view data_file, std::string_view marker) {
  if (!name.starts_with(data_file) || !name.substr(data_file.size()).starts_with(marker)) return false;
  const std::string_view rest = name.substr(data_file.size() + marker.size());
  const std::size_t tilde = rest.find('~');
  if (tilde == 0 || tilde == std::string_view::npos) return false;
  const std::string_view pid = rest.substr(0, tilde), random = rest.substr(tilde + 1);
  return pid.find_first_not_of("0123456789") == std::string_view::npos &&
         random.size() == kRandomDigits &&
         random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool fail(std::string* err, std::string_view doing, os::Error error) {
  *err = std::string(kDataFileName).append(": ").append(doing);
  if (!doing.empty()) err->append(": ");
  err->append(os::reason(error));
  return false;
}

const char* step_text(os::CommitStep step) {
  switch (step) {
    case os::CommitStep::owner:
    case os::CommitStep::mode:
      return "cannot give the new file the old one's permissions";
    case os::CommitStep::sync:
      return "cannot sync the new file to disk";
    case os::CommitStep::name:
      return "cannot name the new file";
    case os::CommitStep::replace:
      break;
    case os::CommitStep::folder_sync:
      return "cannot sync the data file's folder";
  }
  return "cannot put the new file in place";
}

}  // namespace

bool open_data_file(LockedDataFile& data, const std::function<void()>& on_wait, std::string* err) {
  if (const os::Error error = os::open_data_file(kDataFileName, data, on_wait)) {
    return fail(err, "", error);
  }
  os::remove_leftovers(data, [&](std::string_view name) {
    return is_run_name(name, data.name, kUnfinished) || is_run_name(name, data.name, kPrevious);
  });
  return true;
}

bool map_records(LockedDataFile& data, std::span<const DataRecord>& records, std::string* err) {
  const std::size_t count = static_cast<std::size_t>(data.info.size / kRecordSize);
  if (const os::Error error = os::map_file(data.file, count * kRecordSize, data.mapping)) {
    return fail(err, "", error);
  }
  records = as_records(data.mapping.bytes());
  return true;
}

void release_data_file(LockedDataFile& data) { os::release(data); }

bool abandon_run() { return os::abandon_run(); }

bool ReplacementFile::create(const LockedDataFile& data, std::string* err) {
  if (const os::Error error =
          file_.create(data, run_name(data, kUnfinished), run_name(data, kPrevious))) {
    return fail(err, "cannot create the new file", error);
  }
  return true;
}

bool ReplacementFile::append(std::span<const DataRecord> records, std::string* err) {
  const os::Error error = file_.write(std::as_bytes(records));
  return error == 0 || fail(err, "cannot write the new file", error);
}

bool ReplacementFile::commit(LockedDataFile& data, std::string* err) {
  os::CommitStep step;
  if (const os::Error error = file_.commit(data, step)) return fail(err, step_text(step), error);
  return true;
}
