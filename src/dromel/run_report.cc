#include "dromel/run_report.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/shown_text.h"
#include "dromel/progress_line.h"

namespace {

// The text of the progress line of one of several lists, which names it:
// "LIST.TXT: Record Count", the name shown as messages show names, and cut
// to its end, after "...", where the line could not hold it whole.
std::string named_record_count(std::string_view list_name) {
  constexpr std::string_view kCount = ": Record Count";
  std::string name;
  append_shown(list_name, name);
  const std::size_t room = ProgressLine::kLongestText - kCount.size();
  if (name.size() > room) {
    std::size_t cut = name.size() - (room - 3);
    // Not inside a character of several bytes.
    while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
    name.erase(0, cut);
    name.insert(0, "...");
  }
  return name.append(kCount);
}

// The progress lines: a record count for each list, on a line of its own
// (naming the list where there are several), then the sort's.
class ProgressReport : public RunReport {
 public:
  using RunReport::RunReport;

  void lists_given(std::size_t count) override { several_ = count > 1; }
  void list_begins(const OpenList& list) override {
    RunReport::list_begins(list);
    record_count_.emplace(console_, several_ ? named_record_count(list.name->shown()) : "Record Count");
  }
  void converted(std::uint64_t count) override { record_count_->advance(count); }
  // The line is finished before anything else is shown.
  void list_ends() override { record_count_.reset(); }
  void next_list() override { console_.print("\n"); }
  void nothing_to_renew() override { console_.print("\n"); }
  void sort_begins() override { console_.print("\nSorting File and Checking for Dups ...\n"); }
  bool rewritten(std::span<const OpenList>, const RewriteCounts& counts) override {
    ProgressLine(console_, "Duplicates").advance(counts.duplicates);
    console_.print("\n");
    ProgressLine(console_, "Records Rewritten").advance(counts.written);
    if (dry_run_) {
      console_.print("\n");
      console_.print(kDryRun);
    }
    return true;
  }

 private:
  std::optional<ProgressLine> record_count_;
  bool several_ = false;
};

// The dialogue's: the progress lines, and its one message for a file that
// cannot be opened.
class DialogueReport : public ProgressReport {
 public:
  using ProgressReport::ProgressReport;

  void cannot_open() override { console_.print("\n...File Not Found... !"); }
};

// What a script reads: once the new file is in place, what became of the
// records, one fact a line.
class SummaryReport : public RunReport {
 public:
  using RunReport::RunReport;

  bool rewritten(std::span<const OpenList> lists, const RewriteCounts& counts) override {
    // A dry run's summary is the run's, after a line that says so.
    std::string text(dry_run_ ? kDryRun : "");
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
    console_.print(text);
    // A summary that is lost must not pass for a run that had it, nor for
    // one that left DROMEL.DAT as it was.
    console_.flush();
    if (const os::Error lost = console_.output_error()) {
      console_.error("standard output: " + os::reason(lost));
      return false;
    }
    return true;
  }
};

}  // namespace

bool RunReport::rewritten(std::span<const OpenList>, const RewriteCounts&) { return true; }

void RunReport::rejected(std::uint64_t line, std::string_view reason) {
  console_.diagnostic(list_shown_ + ":" + std::to_string(line) + ": " + std::string(reason));
}

void RunReport::left_out(std::uint64_t line, std::string_view warning) {
  console_.diagnostic(list_shown_ + ":" + std::to_string(line) + ": warning: " + std::string(warning));
}

void RunReport::more_left_out(std::uint64_t lines) {
  console_.diagnostic(list_shown_ + ": warning: " + std::to_string(lines) + " more value " +
                      (lines == 1 ? "line leaves" : "lines leave") + " out numbers");
}

std::unique_ptr<RunReport> make_run_report(Output output, bool dry_run, Console& console) {
  switch (output) {
    case Output::dialogue:
      return std::make_unique<DialogueReport>(console, dry_run);
    case Output::progress:
      return std::make_unique<ProgressReport>(console, dry_run);
    case Output::summary:
      return std::make_unique<SummaryReport>(console, dry_run);
    case Output::nothing:
      break;
  }
  return std::make_unique<RunReport>(console, dry_run);
}
