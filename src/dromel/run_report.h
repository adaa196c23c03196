// What a run shows as it goes. The run tells its report each step, a list
// begun, records made, a line rejected, the sort begun, the new file in
// place, and the report shows it the way the run's output asks: the
// dialogue's progress lines, a terminal's, a script's summary, or nothing
// on standard output. Rejected lines go to standard error whatever the
// output.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/console.h"
#include "dromel/run_lists.h"
#include "list/list_conversion.h"
#include "sort/sort_pass.h"

// What a run shows on standard output.
enum class Output {
  dialogue,  // the progress lines, and "...File Not Found... !" when a file cannot be opened
  progress,  // the progress lines alone
  summary,   // what became of the records, one fact a line, once the rewrite is done
  nothing,
};

// Shows nothing on standard output; each output's report adds its own.
class RunReport : public ConversionReport {
 public:
  // With `dry_run`, what the run shows once the rewrite is counted is marked
  // as a dry run's, which wrote nothing.
  RunReport(Console& console, bool dry_run) : console_(console), dry_run_(dry_run) {}

  // A list or the data file cannot be opened; the reason follows.
  virtual void cannot_open() {}
  // The run converts `count` lists, before the first begins.
  virtual void lists_given(std::size_t /*count*/) {}
  // A list's conversion begins; its records and rejected lines are told as a
  // ConversionReport's until it ends, whether it went through or not.
  virtual void list_begins(const OpenList& list) { list_shown_ = list.name->shown(); }
  virtual void list_ends() {}
  // Between the lists of a run, once the one before went through.
  virtual void next_list() {}
  // Before the reason why the lists, holding no records, do not make a new
  // data file.
  virtual void nothing_to_renew() {}
  virtual void sort_begins() {}
  // The new data file is in place, made of the lists' records and `counts`;
  // or, for a dry run, it would be. False where what it shows was lost, once
  // it has said so.
  virtual bool rewritten(std::span<const OpenList> lists, const RewriteCounts& counts);

  void converted(std::uint64_t) override {}
  // "LIST:LINE: reason" on standard error.
  void rejected(std::uint64_t line, std::string_view reason) final;
  // "LIST:LINE: warning: ..." on standard error, and the count of the rest.
  void left_out(std::uint64_t line, std::string_view warning) final;
  void more_left_out(std::uint64_t lines) final;

 protected:
  // What marks a dry run's output, a line of its own.
  static constexpr std::string_view kDryRun = "dry run: nothing written\n";

  Console& console_;
  const bool dry_run_;

 private:
  std::string list_shown_;
};

// The report of a run whose output is `output`, on `console`; of a dry run
// with `dry_run`.
std::unique_ptr<RunReport> make_run_report(Output output, bool dry_run, Console& console);
