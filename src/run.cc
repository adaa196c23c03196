/*
 * Takes one conversion from the two prompts to the exit status. The answers are checked and the
 * list opened before the data file is touched; then the old records, if kept, and the list's
 * converted ones are handed together to the sort, which rewrites the data file. Failures before
 * conversion setup return directly, while later ones go through `failed`, which also abandons the
 * data file.
 */
#include "run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "data_file.h"
#include "data_record.h"
#include "list_conversion.h"
#include "os.h"
#include "sort_pass.h"
#include "text_reader.h"

namespace {

constexpr const char* kNotFound = "\n...File Not Found... !";
constexpr const char* kWrongMode = "Error -> A or N only!";

enum class Mode { append, renew };

// The console text is the same whatever went wrong; only the error line tells the cause. Returning
// the status lets a caller report and leave in one statement.
int cannot_open(Console& console, std::string_view name, std::string_view reason) {
  console.print(kNotFound);
  console.error(std::string(name).append(": ").append(reason));
  return kFileFailure;
}

}  // namespace

int run(Console& console) {
  console.clear_screen();
  console.print("NELVO Dromel File Conversion Utility Version 1.0\n");
  console.print("September 26, 1992\n\n\n\n");

  console.print("File to Convert -> ");
  std::string list_name;
  if (!console.read_word(list_name)) {
    console.print(kNotFound);
    console.error("no file name given");
    return kFileFailure;
  }

  console.print("(A)ppend to existing or (N)ew DROMEL.DAT -> ");
  std::string answer;
  const bool answered = console.read_word(answer);
  Mode mode;
  // Only the first letter counts, in either case, so "append" works like "A". `answered` is tested
  // first, so the text is looked at only after a successful read.
  if (answered && (answer[0] == 'A' || answer[0] == 'a')) {
    mode = Mode::append;
  } else if (answered && (answer[0] == 'N' || answer[0] == 'n')) {
    mode = Mode::renew;
  } else {
    console.print(kWrongMode);
    return kWrongAnswer;
  }

  // The list is opened first, so that a mistyped name leaves the data file
  // alone in either mode.
  os::File list_file;
  struct stat list_status;
  if (int error = os::open_file(list_name.c_str(), O_RDONLY, list_file);
      error != 0 || (error = os::file_status(list_file, list_status)) != 0) {
    return cannot_open(console, list_name, os::reason(error));
  }
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(list_status.st_mode)) return cannot_open(console, list_name, os::reason(EISDIR));

  LockedDataFile data;
  const int open_error = open_data_file(data, [&] {
    console.error(std::string(kDataFileName) + ": waiting for another run to finish with it");
  });
  if (open_error != 0) return cannot_open(console, kDataFileName, os::reason(open_error));
  if (!S_ISREG(data.status.st_mode)) return cannot_open(console, kDataFileName, "not a regular file");
  // Device and inode are compared rather than names, so another path or a link to the data file is
  // caught too.
  if (list_status.st_dev == data.status.st_dev && list_status.st_ino == data.status.st_ino) {
    return cannot_open(console, list_name, "is the data file itself");
  }

  // From here on a failure leaves the data file as it was, and removes it if
  // this run created it.
  auto failed = [&](const std::string& message) {
    console.error(message);
    abandon(data);
    return kFileFailure;
  };
  os::MappedFile mapping;
  // Stays empty in renew mode, so the sort then sees the list's records alone. Otherwise it views
  // `mapping`, which must outlive the sort.
  std::span<const DataRecord> old_records;
  if (mode == Mode::append) {
    if (const int error = map_records(data, mapping, old_records)) {
      return failed(std::string(kDataFileName) + ": " + os::reason(error));
    }
  }

  TextReader list(list_file);
  ListRecords list_records;
  const ConversionResult converted = convert_list(list, list_name, list_records, console);
  if (converted.out_of_memory) return failed(list_name + ": not enough memory for its records");
  if (converted.read_error != 0) return failed(list_name + ": " + os::reason(converted.read_error));
  list_file.reset();

  console.print("\nSorting File and Checking for Dups ...\n");
  std::string error;
  if (!sort_and_rewrite(RunRecords(old_records, &list_records), data, console, error)) {
    return failed(error);
  }
  return converted.rejected_lines > 0 ? kLinesRejected : kSuccess;
}
