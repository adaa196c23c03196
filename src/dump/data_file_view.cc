/*
 * Opens a data file for viewing and lays its records out over a mapping of its bytes. Its size is
 * taken once, after opening, and that one number decides both how much is mapped and how many
 * bytes are left over. view_data_file() opens through open_data_file_to_read(), so both refuse the
 * same files with the same messages, each led by the path. reads_as_text() stands apart: it judges
 * an already open file by its first bytes.
 */
#include "dump/data_file_view.h"

#include <algorithm>
#include <string_view>

bool open_data_file_to_read(const char* path, os::File& file, os::FileInfo& info, std::string* err) {
  auto fail = [&](std::string_view reason) {
    *err = std::string(path).append(": ").append(reason);
    return false;
  };
  os::Error error = os::open_to_view(path, file);
  if (error == 0) error = os::file_info(file, info);
  // A folder becomes an error here, so that it is named as one and not merely as "not a regular
  // file" below.
  if (error == 0 && info.folder) error = os::is_a_folder();
  if (error != 0) return fail(os::reason(error));
  if (!info.regular) return fail("not a regular file");
  return true;
}

bool view_data_file(const char* path, DataFileView& view, std::string* err) {
  os::FileInfo info;
  if (!open_data_file_to_read(path, view.file, info, err)) return false;
  // The division drops a partial record: a size of 2 * kRecordSize + 5 maps two records and leaves
  // 5 trailing bytes.
  const std::size_t count = static_cast<std::size_t>(info.size / kRecordSize);
  // Every form of the dump goes through the records from the first on.
  if (const os::Error error = os::map_file(view.file, count * kRecordSize, view.mapping, os::MappedUse::in_turn)) {
    *err = std::string(path).append(": ").append(os::reason(error));
    return false;
  }
  view.records = as_records(view.mapping.bytes());
  view.trailing_bytes = static_cast<std::size_t>(info.size % kRecordSize);
  return true;
}

std::string reads_as_text(const os::File& file, std::uint64_t size) {
  constexpr std::size_t kLooked = 4096;
  char start[kLooked];
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, kLooked));
  std::size_t got = 0;
  // A read that fails or comes up short, as when the file shrank after `size` was taken, gives no
  // verdict rather than one on part of the bytes.
  if (wanted == 0 || os::read_at(file, 0, {start, wanted}, got) != 0 || got != wanted) return {};
  const std::string_view text(start, got);
  if (text.starts_with("\xEF\xBB\xBF")) return "it starts with the byte order mark of UTF-8 text";
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    return "it starts with the byte order mark of UTF-16 text";
  }
  // Records from elsewhere may lack their zero bytes; lines of text end.
  if (text.find('\0') != std::string_view::npos || text.find('\n') == std::string_view::npos) return {};
  if (got == size) return "it holds no zero byte, of which every record has four: it reads as text lines";
  return "its first " + std::to_string(got) +
         " bytes hold no zero byte, of which every record has four: they read as text lines";
}
