#include "dump/data_file_view.h"

bool open_data_file_to_read(const char* path, os::File& file, os::FileInfo& info, std::string* err) {
  auto fail = [&](std::string_view reason) {
    *err = std::string(path).append(": ").append(reason);
    return false;
  };
  os::Error error = os::open_to_view(path, file);
  if (error == 0) error = os::file_info(file, info);
  if (error == 0 && info.folder) error = os::is_a_folder();
  if (error != 0) return fail(os::reason(error));
  if (!info.regular) return fail("not a regular file");
  return true;
}

bool view_data_file(const char* path, DataFileView& view, std::string* err) {
  os::FileInfo info;
  if (!open_data_file_to_read(path, view.file, info, err)) return false;
  const std::size_t count = static_cast<std::size_t>(info.size / kRecordSize);
  if (const os::Error error = os::map_file(view.file, count * kRecordSize, view.mapping)) {
    *err = std::string(path).append(": ").append(os::reason(error));
    return false;
  }
  view.records = as_records(view.mapping.bytes());
  view.trailing_bytes = static_cast<std::size_t>(info.size % kRecordSize);
  return true;
}
