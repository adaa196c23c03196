// dromel-dump: shows the records of DROMEL.DAT, one line each in file order,
// as aligned text, as CSV or as a list that dromel converts back into the
// same file, or checks the file for everything a run of dromel would change
// when it rewrites it.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/option_suggestion.h"
#include "base/out_of_memory.h"
#include "base/shown_text.h"
#include "dump/data_file_view.h"
#include "dump/dump.h"
#include "dump/dump_list.h"
#include "dump/key_lookup.h"
#include "os/file.h"
#include "os/process.h"
#include "record/data_record.h"

namespace {

// Exit statuses.
constexpr int kDone = 0;           // shown, or checked and sound
constexpr int kFoundProblems = 1;  // checked, or listed, and something was reported
constexpr int kCannotRead = 2;     // the file cannot be read, or the arguments are wrong

constexpr std::string_view kUsage =
    "usage: dromel-dump [--csv | --check | --list] [--key KEY]... [--code-page N] [--] [FILE]";

constexpr std::string_view kHelp = R"(usage: dromel-dump [--csv | --check | --list] [--key KEY]... [--code-page N] [--] [FILE]

Shows the records of the dromel data file FILE, or of DROMEL.DAT in the
current folder, one line per record in file order: its number, key, tag,
value and label. Text is shown as typed, but control bytes, bytes that are
not UTF-8 and characters that act on a terminal are shown as \xNN, and a
backslash before x and two hex digits as \x5C; a field without its zero
byte is shown to its full width and flagged at the end of its line.

  --csv      CSV (RFC 4180) instead: a heading row key,tag,value,label, then
             one row per record with its fields as stored
  --check    report, one line each, everything a run of dromel would change
             when it rewrites the file (records out of order, duplicates,
             records tagged 9999, bytes at the end that fill no record) and
             every record with a field that lacks its zero byte
  --list     a list in dromel's own format instead, which `dromel -n` turns
             back into the same file; each record no list can give is named
             on standard error and left out
  --key KEY  only the records whose key is KEY, found by halving the sorted
             file, which reads a few pages of it; may be given more than
             once. A file found out of order is said to be so, and read
             whole for the keys instead; a key of no record is named on
             standard error
  --code-page N
             show the bytes of a field that are not UTF-8 as the letters
             of DOS or Windows code page N (437, 850 or 1252) in the text
             and the CSV, never in --list, and look for each --key in that
             code page as well; 65001 is UTF-8, none. On Windows the
             console's OEM code page is the default
  --         end of the options: FILE may start with -
  -h, --help show this text
  --version  show the version

--help and --version answer at once; any other option but --key given
twice is a mistake, as are two of --csv, --check and --list together, and
--check with --key.

Exit status: 0 done (with --check: nothing to report), 1 --check reported
something, --list left records out or gives the file back in another
order, --key found the file out of order, or the file reads as text lines
rather than records, 2 the file cannot be read,
standard output or error is the file itself, or the arguments are wrong.
)";

enum class Format { text, csv, check, list };

struct Arguments {
  Format format = Format::text;
  const char* path = kDataFileName;
  std::vector<std::string> keys;  // only the records of these, when any
  // The code page that text not valid UTF-8 is shown in, and keys are
  // looked for in as well; none when `code_page_given` is false.
  CodePage code_page;
  bool code_page_given = false;
  const CodePage* shown_in() const { return code_page_given ? &code_page : nullptr; }
};

// The keys to look for: each as given and, where it differs, as the code
// page has it, so that a key typed as UTF-8 finds a record of an old file.
std::vector<std::string> keys_looked_for(const Arguments& arguments) {
  std::vector<std::string> keys = arguments.keys;
  if (arguments.code_page_given) {
    for (const std::string& key : arguments.keys) {
      if (std::string encoded = arguments.code_page.encode(key); encoded != key) keys.push_back(std::move(encoded));
    }
  }
  return keys;
}

// The keys of records, each once.
std::vector<std::string> keys_of(std::span<const DataRecord> records) {
  std::vector<std::string> keys;
  for (const DataRecord& record : records) {
    const std::string_view key = field_text(record.key);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
  }
  return keys;
}

// Says on standard error of each key asked for that no record of the file,
// shown as `shown_file`, has it: none of those found has one of `found_keys`.
void say_keys_not_found(const Arguments& arguments, std::string_view shown_file,
                        std::span<const std::string> found_keys, Console& console) {
  for (const std::string& key : arguments.keys) {
    const std::string encoded = arguments.code_page_given ? arguments.code_page.encode(key) : key;
    const bool selected = std::any_of(found_keys.begin(), found_keys.end(), [&](const std::string& stored) {
      return stored == key || stored == encoded;
    });
    if (selected) continue;
    std::string message = std::string(shown_file).append(": no record has the key \"");
    append_shown(key, message);
    console.diagnostic(message + "\"");
  }
}

// The file being read, as messages show it: for the message of a fault that
// strikes while it is read through its mapping, made before it can strike.
std::string shown_file_being_read;

// Said once: helper threads that read the mapping fault together, and all
// but the first wait for the end.
std::atomic<bool> stopping = false;

void file_fault(bool shortened) {
  if (stopping.exchange(true)) os::wait_for_end();
  os::write_error_now("dromel-dump: ");
  os::write_error_now(shown_file_being_read);
  os::write_error_now(shortened ? ": shortened by another program while being read\n"
                                : ": Input/output error while being read\n");
  os::exit_now(kCannotRead);
}

// Memory ran out: nothing was changed, so the message is all there is to it.
void memory_ran_out(std::string_view message) {
  os::write_error_now(message);
  os::exit_now(kCannotRead);
}

// Takes the code page numbered `number`; 65001, UTF-8, is none. False for a
// number of none known.
bool choose_code_page(std::string_view number, Arguments& arguments) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return false;
  if (value == 65001) {
    arguments.code_page_given = false;
    return true;
  }
  arguments.code_page_given = CodePage::find(value, arguments.code_page);
  return arguments.code_page_given;
}

// Makes sure everything printed reached standard output: kDone, or
// kCannotRead once the failure is reported.
int shown(Console& console) {
  console.flush();
  if (const os::Error output_error = console.output_error()) {
    console.error(std::string("standard output: ").append(os::reason(output_error)));
    return kCannotRead;
  }
  return kDone;
}

int usage_error(Console& console, std::string_view mistake) {
  console.error(std::string(mistake).append(" (").append(kUsage).append(")"));
  console.diagnostic("Try 'dromel-dump --help'.");
  return kCannotRead;
}

// Shows records as text or CSV, a heading first, each by its number in the
// file; text in `columns`.
class RecordShower {
 public:
  RecordShower(Format format, const DumpColumns& columns, const CodePage* code_page, Console& console)
      : csv_(format == Format::csv), columns_(columns), code_page_(code_page), console_(console) {
    if (csv_) {
      // Its rows end in CR LF of their own, on every system.
      console_.print_as_bytes();
      append_csv_heading(line_);
    } else {
      append_dump_heading(columns_, line_);
    }
    console_.print(line_);
  }

  // False once the output cannot be written, when showing more is no use.
  bool show(std::uint64_t number, const DataRecord& record) {
    if (console_.output_error() != 0) return false;
    line_.clear();
    if (csv_) {
      append_csv_row(record, line_, code_page_);
    } else {
      append_dump_line(number, record, columns_, line_, code_page_);
    }
    console_.print(line_);
    return true;
  }

 private:
  bool csv_;
  DumpColumns columns_;
  const CodePage* code_page_;
  Console& console_;
  std::string line_;
};

// Shows the records as text or CSV, each by its number in the file: from 1
// in turn, or `numbers` when given.
void show_records(std::span<const DataRecord> records, std::span<const std::uint64_t> numbers,
                  Format format, const CodePage* code_page, Console& console) {
  DumpColumns columns;
  if (format != Format::csv) {
    columns = measure_columns(records, code_page);
    if (!numbers.empty()) columns.number = std::max(columns.number, std::to_string(numbers.back()).size());
  }
  RecordShower shower(format, columns, code_page, console);
  for (std::size_t i = 0; i < records.size() && shower.show(numbers.empty() ? i + 1 : numbers[i], records[i]); ++i) {
  }
}

const char* format_option(Format format) {
  switch (format) {
    case Format::csv:
      return "--csv";
    case Format::check:
      return "--check";
    case Format::list:
      return "--list";
    case Format::text:
      break;
  }
  return "";
}

// Writes the records as a list, naming on standard error, as --check names
// its findings, each record left out of it. kDone, or kFoundProblems when
// something was named.
int list_records(std::span<const DataRecord> records, std::size_t trailing_bytes,
                 std::span<const std::uint64_t> numbers, const char* path, Console& console) {
  const std::string prefix = std::string(path).append(": ");
  std::string line, error;
  std::uint64_t reported = 0;
  const OutOfMemoryMessage memory_for(prefix + "not enough memory to write its records as a list");
  // The run's one pool of helper threads, for sorting a file out of order.
  ParallelJobs helpers(helpers_for_usable_cpus());
  if (!write_list(records, trailing_bytes, helpers, [&](std::string_view text) { console.print(text); },
                  [&](std::string_view finding) {
                    console.diagnostic(line.assign(prefix).append(finding));
                    ++reported;
                  },
                  &error, numbers)) {
    console.error(prefix + error);
    return kCannotRead;
  }
  return reported > 0 ? kFoundProblems : kDone;
}

// A file that reads as text lines is no data file: a page of its bytes cut
// into records would show nothing of use.
int not_a_data_file(std::string_view why, Console& console) {
  console.error(shown_file_being_read + ": not a data file: " + std::string(why));
  return kFoundProblems;
}

// Shows the records of the keys asked for. In a sorted file they are found
// by halving it, reading a few pages whatever its size; when the records
// read show the file out of order, that is said, and every record is read.
int show_keys(const Arguments& arguments, Console& console) {
  std::string error;
  os::File file;
  os::FileInfo info;
  if (!open_data_file_to_read(arguments.path, file, info, &error)) {
    console.error(error);
    return kCannotRead;
  }
  if (const std::string text = reads_as_text(file, info.size); !text.empty()) return not_a_data_file(text, console);
  const std::string prefix = std::string(arguments.path).append(": ");
  const OutOfMemoryMessage memory_for(prefix + "not enough memory for the records of the keys");
  NumberedRecords found;
  Disorder disorder;
  const std::vector<std::string> keys = keys_looked_for(arguments);
  if (arguments.format != Format::list) {
    // Shown as text or CSV, the records are not kept: the lookup notes where
    // they are, and the columns text needs, and once the records read are
    // known to be in order, they are read again and shown as they come.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // first number, count
    std::vector<std::string> found_keys;
    DumpColumns columns = first_columns(0);
    std::uint64_t count = 0;
    const CodePage* const code_page = arguments.shown_in();
    const bool csv = arguments.format == Format::csv;
    const TakeRecord take = [&](std::uint64_t number, const DataRecord& record) {
      if (!runs.empty() && runs.back().first + runs.back().second == number) {
        ++runs.back().second;
      } else {
        runs.emplace_back(number, 1);
      }
      if (found_keys.empty() || found_keys.back() != field_text(record.key)) found_keys.emplace_back(field_text(record.key));
      ++count;
      if (!csv) measure_record(record, columns, code_page);
    };
    if (!find_key_records(file, info.size / kRecordSize, keys, take, disorder, &error)) {
      console.error(prefix + error);
      return kCannotRead;
    }
    if (!disorder) {
      say_keys_not_found(arguments, shown_file_being_read, found_keys, console);
      if (!csv) {
        columns.number = std::max(first_columns(count).number, columns.number);
        if (!runs.empty()) {
          columns.number = std::max(columns.number, std::to_string(runs.back().first + runs.back().second - 1).size());
        }
      }
      RecordShower shower(arguments.format, columns, code_page, console);
      for (const auto& [first, records] : runs) {
        std::uint64_t number = first;
        bool showing = true;
        const bool read = read_records(
            file, first - 1, records,
            [&](std::span<const DataRecord> block) {
              for (const DataRecord& record : block) showing = showing && shower.show(number++, record);
            },
            &error);
        if (!read) {
          console.error(prefix + error);
          return kCannotRead;
        }
        if (!showing) break;
      }
      return shown(console);
    }
  } else if (!find_key_records(file, info.size / kRecordSize, keys, found, disorder, &error)) {
    console.error(prefix + error);
    return kCannotRead;
  }
  int status = kDone;
  DataFileView view;  // the whole file, once it is known to be out of order
  if (disorder) {
    console.diagnostic(prefix + "record " + std::to_string(disorder.later) + ": out of order, sorts before record " +
                       std::to_string(disorder.earlier) + "; not sorted, so every record is read for the keys");
    if (!view_data_file(arguments.path, view, &error)) {
      console.error(error);
      return kCannotRead;
    }
    found = filter_by_key(view.records, keys);
    status = kFoundProblems;
  }
  say_keys_not_found(arguments, shown_file_being_read, keys_of(found.records), console);
  if (arguments.format == Format::list) {
    const int listed = list_records(found.records, 0, found.numbers, arguments.path, console);
    if (listed == kCannotRead) return listed;
    status = std::max(status, listed);
  } else {
    show_records(found.records, found.numbers, arguments.format, arguments.shown_in(), console);
  }
  return shown(console) == kDone ? status : kCannotRead;
}

int dump(const Arguments& arguments, Console& console) {
  append_shown(arguments.path, shown_file_being_read);
  if (!arguments.keys.empty()) return show_keys(arguments, console);
  DataFileView view;
  std::string error;
  if (!view_data_file(arguments.path, view, &error)) {
    console.error(error);
    return kCannotRead;
  }
  if (const std::string text = reads_as_text(view.file, view.records.size() * kRecordSize + view.trailing_bytes);
      !text.empty()) {
    return not_a_data_file(text, console);
  }

  int status = kDone;
  if (arguments.format == Format::check) {
    // Each finding is a line of its own, named as messages name the file.
    const std::string prefix = shown_file_being_read + ": ";
    std::string line;
    std::uint64_t findings = 0;
    const OutOfMemoryMessage memory_for(std::string(arguments.path) +
                                        ": not enough memory to check its records");
    // The run's one pool of helper threads, for the sort that finds duplicates.
    ParallelJobs helpers(helpers_for_usable_cpus());
    if (!check_records(view.records, view.trailing_bytes, helpers,
                       [&](std::string_view finding) {
                         line.assign(prefix).append(finding).append("\n");
                         console.print(line);
                         ++findings;
                       },
                       &error)) {
      console.error(std::string(arguments.path) + ": " + error);
      return kCannotRead;
    }
    status = findings > 0 ? kFoundProblems : kDone;
  } else if (arguments.format == Format::list) {
    status = list_records(view.records, view.trailing_bytes, {}, arguments.path, console);
    if (status == kCannotRead) return status;
  } else {
    show_records(view.records, {}, arguments.format, arguments.shown_in(), console);
  }

  return shown(console) == kDone ? status : kCannotRead;
}

}  // namespace

int main(int argc, char** argv) {
  if (os::prepare_process() != 0) return kCannotRead;
  os::on_mapping_fault(file_fault);
  stop_when_out_of_memory("dromel-dump", memory_ran_out);

  Console console("dromel-dump");
  Arguments arguments;
  bool format_given = false, path_given = false, options_ended = false, code_page_given = false;
  // Where the console's own code page is a DOS one (Windows), text is shown
  // in it, as DOS programs showed it there.
  arguments.code_page_given = CodePage::find(os::console_code_page(), arguments.code_page);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Windows programs are asked for their help by "/?", as dromel is.
    const bool help_word = !options_ended && !os::help_word().empty() && argument == os::help_word();
    if (!help_word && (options_ended || argument.size() < 2 || argument[0] != '-')) {
      if (path_given) {
        return usage_error(console, "one file only: '" + std::string(argument) + "' is a second");
      }
      arguments.path = argv[i];
      path_given = true;
    } else if (argument == "--") {
      options_ended = true;
    } else if (help_word || argument == "-h" || argument == "--help" || argument == "--version") {
      if (argument == "--version") console.print("dromel-dump " DROMEL_VERSION "\n");
      else console.print_help(kHelp);
      return shown(console);
    } else if (argument == "--key" || argument.starts_with("--key=")) {
      if (argument == "--key" && i + 1 == argc) return usage_error(console, "--key needs a key after it");
      arguments.keys.emplace_back(argument == "--key" ? std::string_view(argv[++i]) : argument.substr(6));
    } else if (argument == "--code-page" || argument.starts_with("--code-page=")) {
      if (argument == "--code-page" && i + 1 == argc) {
        return usage_error(console, "--code-page needs a number after it");
      }
      if (code_page_given) return usage_error(console, "--code-page given twice");
      code_page_given = true;
      const std::string_view number = argument == "--code-page" ? std::string_view(argv[++i]) : argument.substr(12);
      if (!choose_code_page(number, arguments)) {
        return usage_error(console, "code page '" + std::string(number) + "' is none of " +
                                        std::string(CodePage::known_numbers()) + " and 65001 (UTF-8)");
      }
    } else if (argument == "--csv" || argument == "--check" || argument == "--list") {
      const Format format = argument == "--csv" ? Format::csv : argument == "--check" ? Format::check : Format::list;
      if (format_given && format == arguments.format) {
        return usage_error(console, std::string(argument) + " given twice");
      }
      if (format_given) {
        return usage_error(console, std::string(format_option(arguments.format)) + " and " +
                                        std::string(argument) + " exclude each other");
      }
      arguments.format = format;
      format_given = true;
    } else {
      std::string mistake = "unknown option '" + std::string(argument) + "'";
      const std::string_view meant =
          argument.starts_with("--") ? suggested_option(argument, {"--csv", "--check", "--list", "--key", "--code-page",
                                                                   "--help", "--version"})
                                     : std::string_view{};
      if (!meant.empty()) mistake.append(" (did you mean '").append(meant).append("'?)");
      return usage_error(console, mistake);
    }
  }

  if (!arguments.keys.empty() && arguments.format == Format::check) {
    return usage_error(console, "--check and --key exclude each other");
  }

  if (console_is_file(arguments.path, "is the file being read", console)) return kCannotRead;
  return dump(arguments, console);
}
