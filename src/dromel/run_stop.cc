#include "dromel/run_stop.h"

#include <atomic>

#include "base/out_of_memory.h"
#include "base/shown_text.h"
#include "dromel/run.h"
#include "os/data_file.h"
#include "os/process.h"

namespace {

// Read by the stops, hence lock-free; each of them safe in a handler.
std::atomic<int> status_earned = kSuccess;
std::atomic<bool> stopping = false;  // a stop is under way
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

int stopped_run_status(bool undone, int failure) { return undone ? failure : status_earned.load(); }

void on_stop(int status) { stop_run_now(status, {}); }

// What the stops below say, made before any stop may come: the data file
// is named as it was given, shown as messages show names.
std::string& shortened_message() {
  static std::string message;
  return message;
}
std::string& read_failed_message() {
  static std::string message;
  return message;
}

// The data file is read through a mapping, which faults if another program
// shortens the file under it, or where its disk fails, always before the new
// file is in place.
void on_data_file_fault(bool shortened) {
  stop_run_now(kFileFailure, shortened ? shortened_message() : read_failed_message());
}

void on_out_of_memory(std::string_view message) { stop_run_now(kFileFailure, message); }

}  // namespace

void stop_when_memory_runs_out() { stop_when_out_of_memory("dromel", on_out_of_memory); }

void stop_on_signals() {
  std::string named = "dromel: ";
  append_shown(data_file_path(), named);
  shortened_message() = named + ": shortened by another program while being read\n";
  read_failed_message() = named + ": Input/output error while being read\n";
  os::on_stop(on_stop);
  os::on_mapping_fault(on_data_file_fault);
}

void earn_status(int status) { status_earned = status; }

int earned_status() { return status_earned.load(); }

int end_failed_run(int failure) {
  // A stop that comes meanwhile waits, and then finds the run undone.
  const os::HeldStopSignals held;
  return stopped_run_status(os::abandon_run(), failure);
}

void stop_run_now(int status, std::string_view message) {
  // Nothing else stops this thread meanwhile: a stop that came while this
  // one waited for the first would wait for good.
  const os::HeldStopSignals held;
  if (stopping.exchange(true)) os::wait_for_end();
  const bool undone = os::abandon_run();
  if (undone) os::write_error_now(message);
  os::exit_now(stopped_run_status(undone, status));
}
