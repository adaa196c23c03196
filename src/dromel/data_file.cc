/*
 * Carries a run's work on the data file down to the os layer and turns each os::Error that comes
 * back into one message in `err`. A writing run opens the file under its lock, maps the records,
 * passes the new contents through create, append and commit, and then releases the lock. A run
 * that writes nothing looks at the file instead and maps it the same way. LockedDataFile carries
 * the handle, size and mapping between these calls.
 */
#include "dromel/data_file.h"

#include <string_view>

namespace {

// The backup of the data file, named as the data file was given: its name
// in its folder made the backup's ("stock/DROMEL.DAT": "stock/DROMEL.BAK").
std::string backup_path() {
  const std::string& path = data_file_path();
  const std::size_t slash = path.find_last_of("/\\");
  // Without a separator the name starts at 0 and the folder part is empty; in "stock/DROMEL.DAT"
  // the slash is at 5, so the name starts at 6.
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name) + os::backup_name(std::string_view(path).substr(name));
}

// Always returns false, so that a caller can return it directly. An empty `doing` leaves just the
// path and the reason.
bool fail(std::string* err, std::string_view doing, os::Error error) {
  *err = std::string(data_file_path()).append(": ").append(doing);
  if (!doing.empty()) err->append(": ");
  err->append(os::reason(error));
  return false;
}

// A failure to have the data file at all, named by its step first:
// "cannot lock DROMEL.DAT: reason".
bool fail_to_have(std::string* err, std::string_view doing, os::Error error) {
  *err = std::string(doing);
  if (!doing.empty()) err->append(" ");
  err->append(data_file_path()).append(": ").append(os::reason(error));
  return false;
}

// The text comes before the file's name, so it ends where that name fits. An empty one makes the
// message start with the name.
const char* step_text(os::OpenStep step) {
  switch (step) {
    case os::OpenStep::folder:
      return "cannot open the folder of";
    case os::OpenStep::open:
      break;
    case os::OpenStep::lock:
      return "cannot lock";
    case os::OpenStep::refused:
      return "";
  }
  return "cannot open";
}

std::string step_text(os::CommitStep step) {
  switch (step) {
    case os::CommitStep::owner:
    case os::CommitStep::mode:
      return "cannot give the new file the old one's permissions";
    case os::CommitStep::sync:
      return "cannot sync the new file to disk";
    case os::CommitStep::name:
      return "cannot name the new file";
    case os::CommitStep::check:
      return "";
    case os::CommitStep::replace:
      break;
    case os::CommitStep::backup:
      return "cannot keep the replaced file as " + backup_path();
    case os::CommitStep::folder_sync:
      return "cannot sync the data file's folder";
  }
  return "cannot put the new file in place";
}

}  // namespace

bool open_data_file(LockedDataFile& data, std::span<const os::FileId> lists,
                    const std::function<void()>& on_wait, std::string* err) {
  os::OpenStep step;
  if (const os::Error error = os::open_data_file(data_file_path().c_str(), data, on_wait, step)) {
    return fail_to_have(err, step_text(step), error);
  }
  // Only after the open has succeeded, with the lock held: otherwise these could be the files of a
  // run still at work.
  os::remove_leftovers(data, lists);
  return true;
}

bool look_at_data_file(LockedDataFile& data, std::string* err) {
  os::Error error = os::open_to_view(data_file_path().c_str(), data.file);
  if (os::is_missing(error)) {
    data.info = {};
    data.info.regular = true;
    return true;
  }
  if (error == 0) error = os::file_info(data.file, data.info);
  return error == 0 || fail(err, "", error);
}

bool map_records(LockedDataFile& data, std::span<const DataRecord>& records, std::string* err) {
  // The division drops a partial record at the end: 3 * kRecordSize + 1 bytes give 3 records, and
  // only those are mapped.
  const std::size_t count = static_cast<std::size_t>(data.info.size / kRecordSize);
  // The sort's helpers read it, each a chunk of its own.
  if (const os::Error error =
          os::map_file(data.file, count * kRecordSize, data.mapping, os::MappedUse::by_many_threads)) {
    return fail_to_have(err, "cannot read", error);
  }
  // The span points into the mapping, so it must not be used once commit has closed that.
  records = as_records(data.mapping.bytes());
  return true;
}

void release_data_file(LockedDataFile& data) { os::release(data); }

bool ReplacementFile::create(const LockedDataFile& data, bool backup, std::string* err) {
  if (const os::Error error = file_.create(data, backup)) {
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
  // `step` is read only on failure, to choose the message.
  if (const os::Error error = file_.commit(data, step)) return fail(err, step_text(step), error);
  return true;
}
