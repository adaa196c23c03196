#include "dromel/run.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/out_of_memory.h"
#include "base/shown_text.h"
#include "dromel/data_file.h"
#include "dromel/progress_line.h"
#include "list/list_conversion.h"
#include "list/text_reader.h"
#include "os/file.h"
#include "os/process.h"
#include "record/data_record.h"
#include "sort/sort_pass.h"

namespace {

constexpr const char* kNotFound = "\n...File Not Found... !";
constexpr const char* kWrongMode = "Error -> A or N only!";

// A list opened for the run, and what its conversion made.
struct OpenList {
  const ListName* name;
  os::File file;
  os::FileInfo info;
  std::uint64_t records = 0;
  std::uint64_t rejected_lines = 0;
  bool standard_input = false;  // read from standard input, after the answers
};

// What the run ends with once the new data file is in place; read by a stop
// handler, hence lock-free.
std::atomic<int> earned_status = kSuccess;
static_assert(std::atomic<int>::is_always_lock_free);

int cannot_open(Console& console, Output output, std::string_view message) {
  if (output == Output::dialogue) console.print(kNotFound);
  console.error(message);
  return stopped_run_status(abandon_run(), kFileFailure);
}

// Opens a list for reading. False, with `err` saying why, when it cannot be.
bool open_list(const ListName& name, OpenList& list, std::string* err) {
  list.name = &name;
  // Standard input where it stands: "-", or a name of standard input itself
  // (/dev/stdin), which opened anew would read descriptor 0's file from its
  // start, or the null device a closed standard input is held on.
  list.standard_input = name.standard_input || os::names_standard_input(name.name.c_str());
  os::Error error = list.standard_input ? os::open_standard_input(list.file)
                                        : os::open_list(name.name.c_str(), list.file);
  if (error == 0) error = os::file_info(list.file, list.info);
  if (error != 0) {
    *err = name.shown() + ": " + os::reason(error);
    return false;
  }
  if (list.standard_input || !name.typed) return true;
  // A list typed in the dialogue as the name of a file that is standard
  // input is what follows the answers there, read on from where the console
  // got to. On the command line a file named by its path is read whole.
  os::File input;
  os::FileInfo input_info;
  if (os::open_standard_input(input) == 0 && os::file_info(input, input_info) == 0 &&
      input_info.id == list.info.id) {
    list.file = std::move(input);
    list.standard_input = true;
  }
  return true;
}

// Whether a list stays open from its check to its turn. The others are
// closed once checked and opened again at their turn, so that a run takes
// as many lists as it is given, not only as many as it may hold open: a
// plain file by its name, standard input from the handle the process keeps.
// A pipe or a device named by its path could not be opened again to the
// same text.
bool kept_open(const OpenList& list) { return !list.standard_input && !list.info.regular; }

// Opens a list closed after its check again; it must still be the file
// that was checked. False, with `err` saying why, when it is not.
bool reopen_list(OpenList& list, std::string* err) {
  os::FileInfo info;
  os::Error failure = list.standard_input
                          ? os::open_standard_input(list.file)
                          : os::open_to_view(list.name->name.c_str(), list.file);
  if (failure == 0) failure = os::file_info(list.file, info);
  if (failure != 0) {
    *err = list.name->shown() + ": " + os::reason(failure);
    return false;
  }
  // Standard input is the process's own: what it holds may grow meanwhile,
  // but it is the same file. A list named by its path is the file that was
  // checked only if nothing of it changed, as a file removed and written
  // anew (or a pipe put in its place) may well have its number.
  if (list.standard_input ? info.id != list.info.id : !os::same_file_unchanged(list.info, info)) {
    *err = list.name->shown() + ": replaced by another file since the run began";
    return false;
  }
  return true;
}

// Whether a list that is a plain file is still, once converted, the file
// that was checked: one shortened, lengthened or written to while it was
// read, by another program or by the run's own messages (`2>> LIST`), gave
// part of its text, or pieces from before and after the change, which no
// run must take for the list. A standard input that is a plain file is
// checked so too (`dromel -a - < LIST`): written in place while read, it
// gave a mix of its text before and after, as a named list would. False,
// with `err` saying why, when it is not.
bool unchanged_while_read(const OpenList& list, std::string* err) {
  os::FileInfo info;
  if (const os::Error failure = os::file_info(list.file, info)) {
    *err = list.name->shown() + ": " + os::reason(failure);
    return false;
  }
  const bool unchanged = os::same_file_unchanged(list.info, info);
  if (!unchanged) {
    *err = list.name->shown() + ": changed while being read";
    return false;
  }
  return true;
}

// A list's conversion as the console shows it: the running record count on
// its progress line, each rejected line as "LIST:LINE: reason" on standard
// error.
class ConsoleReport : public ConversionReport {
 public:
  ConsoleReport(Console& console, std::string_view list_name)
      : console_(console), list_name_(list_name), record_count_(console, "Record Count") {}

  void converted(std::uint64_t count) override { record_count_.advance(count); }
  void rejected(std::uint64_t line, std::string_view reason) override {
    console_.diagnostic(std::string(list_name_) + ":" + std::to_string(line) + ": " + std::string(reason));
  }

 private:
  Console& console_;
  std::string_view list_name_;
  ProgressLine record_count_;
};

// Locks the data file and opens it to be read, telling on the console when
// it waits for another run. False, with `err` saying why, when it cannot be
// had, or when it is no regular file or one of the lists.
bool lock_data_file(Console& console, std::span<const OpenList> lists, LockedDataFile& data,
                    std::string* err) {
  const auto on_wait = [&] {
    console.error(std::string(kDataFileName) + ": waiting for another run to finish with it");
  };
  // A list may have a name of the form a killed run's files have; it is a
  // list all the same, and stays.
  std::vector<os::FileId> list_ids;
  for (const OpenList& list : lists) list_ids.push_back(list.info.id);
  if (!open_data_file(data, list_ids, on_wait, err)) return false;
  if (!data.info.regular) {
    *err = std::string(kDataFileName) + ": not a regular file";
    return false;
  }
  for (const OpenList& list : lists) {
    if (list.info.id == data.info.id) {
      *err = list.name->shown() + ": is the data file itself";
      return false;
    }
  }
  return true;
}

// Converts the lists in order into `records`, each on a progress line of its
// own, counting their rejected lines. False, with `err` saying why, when a
// list cannot be read or the run can hold no more records.
bool convert_each_list(Console& console, bool progress, ParallelJobs& helpers, std::span<OpenList> lists,
                       ListRecords& records, std::uint64_t& rejected_lines, std::string* err) {
  for (std::size_t i = 0; i < lists.size(); ++i) {
    OpenList& list = lists[i];
    const std::string shown = list.name->shown();
    const std::size_t before = records.size();
    if (!list.file.is_open() && !reopen_list(list, err)) return false;
    TextReader reader(list.file, list.standard_input ? console.take_input_after_answers() : "");
    // Standard input is read in turn, so that it is left where the list ends
    // for whatever reads it next.
    if (!list.standard_input) reader.allow_reading_by_place();
    bool converted;
    {
      // Its progress line is finished before anything else is shown.
      ConsoleReport report(console, shown);
      const OutOfMemoryMessage memory_for(shown + ": not enough memory for its records");
      converted = convert_list(reader, shown, records, helpers, report, list.rejected_lines, err);
    }
    if (!converted) return false;
    if (list.info.regular && !unchanged_while_read(list, err)) return false;
    list.file.reset();
    list.records = records.size() - before;
    rejected_lines += list.rejected_lines;
    // Each list's counter has a line of its own.
    if (progress && i + 1 < lists.size()) console.print("\n");
  }
  return true;
}

// Why a new data file is not made of lists that hold nothing at all, in
// place of a file of `held` records: far more often a list that went missing
// on its way (a pipe whose writer failed) than a wish.
std::string nothing_to_renew_with(std::size_t lists, std::uint64_t held) {
  return std::string(lists == 1 ? "the list holds" : "the lists hold") + " no records; " + kDataFileName +
         " left as it was, with its " + std::to_string(held) + (held == 1 ? " record" : " records") +
         " (--allow-empty makes it empty)";
}

// The new data file: written beside the old one as the sort pass hands on
// its records, then put in the old one's place in one step. False, with
// `err` saying why, when it cannot be made, written or put in place.
bool rewrite_data_file(LockedDataFile& data, const RunRecords& records, ParallelJobs& helpers,
                       RewriteCounts& counts, std::string* err) {
  ReplacementFile replacement;
  if (!replacement.create(data, err)) return false;
  const RecordSink append_to_new_file = [&](std::span<const DataRecord> kept, std::string* why) {
    return replacement.append(kept, why);
  };
  bool sorted;
  {
    const OutOfMemoryMessage memory_for("not enough memory to sort the records");
    sorted = sort_and_rewrite(records, helpers, append_to_new_file, counts, err);
  }
  return sorted && replacement.commit(data, err);
}

void show_summary(Console& console, std::span<const OpenList> lists, const RewriteCounts& counts) {
  std::string text;
  for (const OpenList& list : lists) {
    // Named as given, and shown as diagnostics show names, so that each
    // fact stays one line and no name acts on a terminal.
    std::string name;
    append_shown(list.name->name, name);
    text += "records " + std::to_string(list.records) + " " + name + "\n";
    text += "rejected " + std::to_string(list.rejected_lines) + " " + name + "\n";
  }
  text += "duplicates " + std::to_string(counts.duplicates) + "\n";
  text += "dropped " + std::to_string(counts.dropped) + "\n";
  text += "written " + std::to_string(counts.written) + "\n";
  console.print(text);
}

}  // namespace

bool console_is_data_file() {
  os::FileInfo data;
  if (os::path_info(kDataFileName, data) != 0 || !data.regular) return false;
  bool output_is_data = false, error_is_data = false;
  for (const auto& [stream, is_data] :
       {std::pair{os::Stream::output, &output_is_data}, std::pair{os::Stream::error, &error_is_data}}) {
    os::FileInfo info;
    *is_data = os::stream_info(stream, info) == 0 && info.regular && info.id == data.id;
  }
  if (!output_is_data && !error_is_data) return false;
  const std::string message = std::string(output_is_data ? "standard output" : "standard error") +
                              ": is the data file itself";
  if (!error_is_data) {
    Console().error(message);
  } else if (!output_is_data) {
    Console(os::standard_stream(os::Stream::input), os::standard_stream(os::Stream::output),
            os::standard_stream(os::Stream::output))
        .error(message);
  }
  return true;
}

int earned_run_status() { return earned_status.load(); }

int convert_lists(Mode mode, std::span<const ListName> names, Output output, Console& console,
                  bool empty_allowed) {
  // The lists are opened first, so that a mistyped name leaves the data file
  // alone in either mode.
  std::vector<OpenList> lists(names.size());
  std::string error;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!open_list(names[i], lists[i], &error)) return cannot_open(console, output, error);
    if (!kept_open(lists[i])) lists[i].file.reset();
  }
  LockedDataFile data;
  if (!lock_data_file(console, lists, data, &error)) return cannot_open(console, output, error);

  // From here on a failure leaves the data file as it was, and removes it if
  // this run created it.
  auto failed = [&](const std::string& message) {
    console.error(message);
    return stopped_run_status(abandon_run(), kFileFailure);
  };
  std::span<const DataRecord> old_records;
  if (mode == Mode::append && !map_records(data, old_records, &error)) return failed(error);
  // Bytes at the end of the data file that fill no record (an older tool's
  // append cut short, a copy cut short) are left out of the new file, and
  // the run ends as a run that rejected lines does. A new data file leaves
  // out every old record on purpose, these bytes with them.
  const std::uint64_t stray_bytes = mode == Mode::append ? data.info.size % kRecordSize : 0;

  const bool progress = output == Output::dialogue || output == Output::progress;
  if (!progress) console.hide_progress();
  // The run's one pool of helper threads, for the conversion and the sort.
  ParallelJobs helpers(helpers_for_usable_cpus());
  // All the lists' records, each list's after those of the lists before it.
  ListRecords list_records;
  std::uint64_t rejected_lines = 0;
  if (!convert_each_list(console, progress, helpers, lists, list_records, rejected_lines, &error)) {
    return failed(error);
  }
  if (mode == Mode::renew && !empty_allowed && list_records.size() == 0 && rejected_lines == 0 &&
      data.info.size >= kRecordSize) {
    if (progress) console.print("\n");
    return failed(nothing_to_renew_with(lists.size(), data.info.size / kRecordSize));
  }

  earned_status = rejected_lines > 0 || stray_bytes > 0 ? kLinesRejected : kSuccess;
  if (progress) console.print("\nSorting File and Checking for Dups ...\n");
  RewriteCounts counts;
  if (!rewrite_data_file(data, RunRecords(old_records, &list_records), helpers, counts, &error)) {
    return failed(error);
  }
  // Said once they are gone: a run that fails leaves them where they were.
  if (stray_bytes > 0) {
    console.error(std::string(kDataFileName) + ": " + std::to_string(stray_bytes) +
                  (stray_bytes == 1 ? " byte at the end fills" : " bytes at the end fill") +
                  " no record; left out");
  }
  // The new file is in place: other runs may have it while this one shows
  // what it did.
  release_data_file(data);
  if (progress) {
    ProgressLine(console, "Duplicates").advance(counts.duplicates);
    console.print("\n");
    ProgressLine(console, "Records Rewritten").advance(counts.written);
  } else if (output == Output::summary) {
    // The summary is what a script reads: one that is lost must not pass
    // for a run that had it, nor for one that left DROMEL.DAT as it was.
    show_summary(console, lists, counts);
    console.flush();
    if (const os::Error lost = console.output_error()) {
      console.error("standard output: " + os::reason(lost));
      return kSummaryLost;
    }
  }
  return earned_status.load();
}

int run_dialogue(Console& console) {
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
  if (answered && (answer[0] == 'A' || answer[0] == 'a')) {
    mode = Mode::append;
  } else if (answered && (answer[0] == 'N' || answer[0] == 'n')) {
    mode = Mode::renew;
  } else {
    console.print(kWrongMode);
    return kWrongAnswer;
  }

  // The dialogue empties the file from an empty list, as it always has.
  const ListName list[] = {{.name = list_name, .typed = true}};
  return convert_lists(mode, list, Output::dialogue, console, true);
}
