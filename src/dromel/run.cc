#include "dromel/run.h"

#include <string>
#include <vector>

#include "base/out_of_memory.h"
#include "base/shown_text.h"
#include "dromel/data_file.h"
#include "dromel/run_stop.h"
#include "list/list_conversion.h"
#include "list/text_reader.h"
#include "os/file.h"
#include "os/process.h"
#include "record/data_record.h"
#include "sort/sort_pass.h"

namespace {

constexpr const char* kWrongMode = "Error -> A or N only!";

// Locks the data file and opens it to be read, telling on the console when
// it waits for another run; for a dry run, opens it to be read alone. False,
// with `err` saying why, when it cannot be had, or when it is no regular
// file or one of the lists.
bool lock_data_file(Console& console, std::span<const OpenList> lists, bool dry_run, LockedDataFile& data,
                    std::string* err) {
  const auto on_wait = [&] {
    console.error(data_file_path() + ": waiting for another run to finish with it");
  };
  // A list may have a name of the form a killed run's files have; it is a
  // list all the same, and stays.
  std::vector<os::FileId> list_ids;
  for (const OpenList& list : lists) list_ids.push_back(list.info.id);
  if (dry_run ? !look_at_data_file(data, err) : !open_data_file(data, list_ids, on_wait, err)) return false;
  if (!data.info.regular) {
    *err = data_file_path() + ": not a regular file";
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

// The dialogue of 1992 opened the data file beside its list whether the
// list could be opened or not, and so left an empty data file where there
// was none. The dialogue still does, under the lock and in one step, as a
// rewrite puts its new file in place; a data file that is there stays as it
// is. False, with `err` saying why, when it cannot be made.
bool make_missing_data_file(Console& console, std::string* err) {
  LockedDataFile data;
  if (!lock_data_file(console, {}, false, data, err)) return false;
  os::FileInfo there;
  if (data.created() || os::path_info(data_file_path().c_str(), there) != 0) {
    ReplacementFile empty;
    if (!empty.create(data, false, err) || !empty.commit(data, err)) return false;
  }
  release_data_file(data);
  return true;
}

// Converts the lists in order into `records`, counting their rejected
// lines, and tells `report` of each. False, with `err` saying why, when a
// list cannot be read or the run can hold no more records.
bool convert_each_list(Console& console, RunReport& report, ParallelJobs& helpers, std::span<OpenList> lists,
                       ListRecords& records, std::uint64_t& rejected_lines, std::string* err) {
  report.lists_given(lists.size());
  for (OpenList& list : lists) {
    if (&list != lists.data()) report.next_list();
    const std::string shown = list.name->shown();
    const std::size_t before = records.size();
    if (!open_at_its_turn(list, err)) return false;
    TextReader reader(list.file, list.standard_input ? console.take_input_after_answers() : "");
    // Standard input is read in turn, so that it is left where the list ends
    // for whatever reads it next.
    if (!list.standard_input) reader.allow_reading_by_place();
    bool converted;
    {
      const OutOfMemoryMessage memory_for(shown + ": not enough memory for its records");
      report.list_begins(list);
      converted = convert_list(reader, shown, records, helpers, report, list.rejected_lines, err);
      report.list_ends();
    }
    // A list changed while it was read may have given anything, a zero byte
    // where it was cut short and grew again among it: that it changed is
    // what a failure to read it comes from.
    if (!unchanged_while_read(list, err) || !converted) return false;
    list.file.reset();
    list.records = records.size() - before;
    rejected_lines += list.rejected_lines;
  }
  return true;
}

// Why a new data file is not made of lists that hold no records, in place
// of a file of `held` records: far more often a list that went missing on
// its way (a pipe whose writer failed), or the wrong file, than a wish.
std::string nothing_to_renew_with(std::size_t lists, std::uint64_t held) {
  return std::string(lists == 1 ? "the list holds" : "the lists hold") + " no records; " + data_file_path() +
         " left as it was, with its " + std::to_string(held) + (held == 1 ? " record" : " records") +
         " (--allow-empty makes it empty)";
}

// The new data file: written beside the old one as the sort pass hands on
// its records, then put in the old one's place in one step; in a dry run
// the records sorted and counted as the rewrite would, and none written.
// False, with `err` saying why, when it cannot be made, written or put in
// place, or when there are too many records to sort.
bool rewrite_data_file(LockedDataFile& data, const RunRecords& records, const RunOptions& options,
                       ParallelJobs& helpers, RewriteCounts& counts, std::string* err) {
  ReplacementFile replacement;
  if (!options.dry_run && !replacement.create(data, options.backup, err)) return false;
  const RecordSink append_to_new_file = [&](std::span<const DataRecord> kept, std::string* why) {
    return options.dry_run || replacement.append(kept, why);
  };
  bool sorted;
  {
    const OutOfMemoryMessage memory_for("not enough memory to sort the records");
    sorted = sort_and_rewrite(records, helpers, append_to_new_file, counts, err);
  }
  return sorted && (options.dry_run || replacement.commit(data, err));
}

// Opens the lists, first, so that a mistyped name leaves the data file
// alone in either mode, and then the data file, locked. False, once the
// report and the console have said why, when one cannot be had; the
// dialogue's missing list then leaves an empty data file where there was
// none, as it always has.
bool open_run_files(std::span<const ListName> names, const RunOptions& options, RunReport& report,
                    Console& console, std::span<OpenList> lists, LockedDataFile& data) {
  std::string error;
  const bool lists_open = open_lists(names, lists, &error);
  if (lists_open && lock_data_file(console, lists, options.dry_run, data, &error)) return true;
  report.cannot_open();
  console.error(error);
  if (!lists_open && options.missing_list_makes_data_file) {
    // The run has failed whether or not the empty file is made.
    earn_status(kFileFailure);
    if (!make_missing_data_file(console, &error)) console.error(error);
  }
  return false;
}

// Bytes at the end of the data file that fill no record (an older tool's
// append cut short, a copy cut short) are left out of the new file, and the
// run ends as a run that rejected lines does. A new data file leaves out
// every old record on purpose, these bytes with them.
std::string stray_bytes_left_out(std::uint64_t bytes) {
  return data_file_path() + ": " + std::to_string(bytes) +
         (bytes == 1 ? " byte at the end fills" : " bytes at the end fill") + " no record; left out";
}

}  // namespace

int convert_lists(std::span<const ListName> names, const RunOptions& options, Console& console) {
  const std::unique_ptr<RunReport> report = make_run_report(options.output, options.dry_run, console);
  std::vector<OpenList> lists(names.size());
  LockedDataFile data;
  if (!open_run_files(names, options, *report, console, lists, data)) return end_failed_run(kFileFailure);
  // From here on a failure leaves the data file as it was, and removes it if
  // this run created it.
  std::string error;
  auto failed = [&](const std::string& message) {
    console.error(message);
    return end_failed_run(kFileFailure);
  };
  std::span<const DataRecord> old_records;
  if (options.mode == Mode::append && !map_records(data, old_records, &error)) return failed(error);
  const std::uint64_t stray_bytes = options.mode == Mode::append ? data.info.size % kRecordSize : 0;

  // All the lists' records, each list's after those of the lists before it:
  // let go of once the helpers have ended, as memory given back by one
  // thread of many is taken from the others' address translations too.
  ListRecords list_records;
  // The run's one pool of helper threads, for the conversion and the sort.
  ParallelJobs helpers(helpers_for_usable_cpus());
  std::uint64_t rejected_lines = 0;
  if (!convert_each_list(console, *report, helpers, lists, list_records, rejected_lines, &error)) {
    return failed(error);
  }
  // Lines rejected or not: a list of lines that are all rejected is as
  // likely the wrong file (a CSV file, a producer's error message).
  if (options.mode == Mode::renew && !options.empty_allowed && list_records.size() == 0 &&
      data.info.size >= kRecordSize) {
    report->nothing_to_renew();
    return failed(nothing_to_renew_with(lists.size(), data.info.size / kRecordSize));
  }

  earn_status(rejected_lines > 0 || stray_bytes > 0 ? kLinesRejected : kSuccess);
  report->sort_begins();
  RewriteCounts counts;
  if (!rewrite_data_file(data, RunRecords(old_records, &list_records), options, helpers, counts, &error)) {
    return failed(error);
  }
  // Said once they are gone: a run that fails leaves them where they were.
  if (stray_bytes > 0) console.error(stray_bytes_left_out(stray_bytes));
  // The new file is in place: other runs may have it while this one shows
  // what it did.
  release_data_file(data);
  return report->rewritten(lists, counts) ? earned_status() : kSummaryLost;
}

int run_dialogue(Console& console) {
  console.clear_screen();
  console.print("NELVO Dromel File Conversion Utility Version 1.0\n");
  console.print("September 26, 1992\n\n\n\n");

  console.print("File to Convert -> ");
  std::string list_name;
  if (!console.read_word(list_name)) {
    // As a list that cannot be opened.
    make_run_report(Output::dialogue, false, console)->cannot_open();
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
  return convert_lists(
      list, {.mode = mode, .output = Output::dialogue, .empty_allowed = true, .missing_list_makes_data_file = true},
      console);
}
