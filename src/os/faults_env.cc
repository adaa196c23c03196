// The test build's faults: DROMEL_FAULT="POINT:N[:ERRNO]" makes the Nth call
// at POINT (one of the names in os::kFaultPoints) fail with ERRNO, EIO unless
// given. A name that is no fault point, or a malformed setting, ends the
// program with status 2 before it does anything, so that a test can never
// believe it failed a call it did not. Only the main thread's calls are
// counted (DROMEL_FAULT_ON=helpers: only the helper threads'), as
// `injected_fault` below explains. When DROMEL_FAULT_HIT names a file,
// the failed call is noted there, so that a test can tell a fault the run
// never reached from one it took in its stride. DROMEL_SKIP and
// DROMEL_JOURNAL are the switches os/faults.h describes beside `skipped` and
// `journal`. Linked only into the test build.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "os/faults.h"
#include "os/file.h"
#include "os/process.h"

namespace {

struct Plan {
  os::FaultPoint point{};
  long call = 0;  // 0: no fault
  int error = EIO;
};

[[noreturn]] void refuse(const std::string& message) {
  os::write_error_now("dromel_faulty: " + message + "\n");
  os::exit_now(2);
}

bool read_number(std::string_view text, auto& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc{} && end == text.data() + text.size() && number > 0;
}

Plan read_plan() {
  Plan plan;
  const char* setting = std::getenv("DROMEL_FAULT");
  if (setting == nullptr || *setting == '\0') return plan;
  const std::string_view text(setting);
  const std::string_view name = text.substr(0, text.find(':'));
  bool known = false;
  for (const auto& [point, point_name] : os::kFaultPoints) {
    if (name == point_name) {
      plan.point = point;
      known = true;
    }
  }
  if (!known) refuse("unknown fault point \"" + std::string(name) + "\"");

  const std::string_view rest = text.substr(std::min(text.size(), name.size() + 1));
  const std::string_view call = rest.substr(0, rest.find(':'));
  const bool has_error = call.size() < rest.size();
  if (!read_number(call, plan.call) ||
      (has_error && !read_number(rest.substr(call.size() + 1), plan.error))) {
    refuse("DROMEL_FAULT \"" + std::string(text) + "\" is not POINT:N[:ERRNO]");
  }
  return plan;
}

// Read as the program starts, before anything else runs.
const Plan plan = read_plan();

void note_hit() {
  const char* path = std::getenv("DROMEL_FAULT_HIT");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fputs(std::getenv("DROMEL_FAULT"), file);
    std::fclose(file);
  }
}

// The thread that starts the program: the one that makes every change to
// the disk, and gives the helper threads their jobs.
const std::thread::id main_thread = std::this_thread::get_id();

// DROMEL_FAULT_ON=helpers counts the helper threads' calls instead.
const bool on_helpers = [] {
  const char* setting = std::getenv("DROMEL_FAULT_ON");
  if (setting == nullptr || *setting == '\0') return false;
  if (std::string_view(setting) != "helpers") refuse("DROMEL_FAULT_ON is \"helpers\" or nothing");
  return true;
}();

}  // namespace

os::Error os::injected_fault(FaultPoint point) {
  // Only the main thread's calls are counted, and failed: its calls at a
  // point come in the program's own order, where the helper threads' calls
  // interleave as they are scheduled. So "POINT:N" fails the same call in
  // every run, and a failure a test finds replays. What the helpers do runs
  // on the main thread when a run has one CPU (no helper is started then),
  // which is how a test fails their calls one by one in a replayable order.
  // With DROMEL_FAULT_ON=helpers the count is of the helpers' calls, all
  // of them together in the order they come: a call on a helper fails, but
  // which of the helpers' calls is the Nth can differ from run to run.
  static std::atomic<long> calls = 0;
  if (plan.call == 0 || point != plan.point ||
      (std::this_thread::get_id() == main_thread) == on_helpers ||
      calls.fetch_add(1) + 1 != plan.call) {
    return 0;
  }
  note_hit();
  return plan.error;
}

namespace {

// The points named in DROMEL_SKIP.
struct Skips {
  bool skipped[std::size(os::kFaultPoints)] = {};
};

Skips read_skips() {
  Skips skips;
  const char* setting = std::getenv("DROMEL_SKIP");
  if (setting == nullptr) return skips;
  std::string_view text(setting);
  while (!text.empty()) {
    const std::string_view name = text.substr(0, text.find(','));
    text.remove_prefix(std::min(text.size(), name.size() + 1));
    bool known = false;
    for (std::size_t i = 0; i < std::size(os::kFaultPoints); ++i) {
      if (os::kFaultPoints[i].second == name) skips.skipped[i] = known = true;
    }
    if (!known) refuse("DROMEL_SKIP names no fault point \"" + std::string(name) + "\"");
  }
  return skips;
}

const Skips skips = read_skips();

// The journal and its bytes, opened as the program starts. Each entry is
// flushed at once: the run may end by _exit.
struct Journal {
  std::mutex mutex;
  std::FILE* entries = nullptr;
  std::FILE* data = nullptr;
  std::uint64_t data_size = 0;

  Journal() {
    const char* path = std::getenv("DROMEL_JOURNAL");
    if (path == nullptr || *path == '\0') return;
    entries = std::fopen(path, "wb");
    data = std::fopen((std::string(path) + ".data").c_str(), "wb");
    if (entries == nullptr || data == nullptr) refuse("cannot write the journal " + std::string(path));
  }
};

Journal& the_journal() {
  static Journal journal;
  return journal;
}
const bool journal_opened = the_journal().entries != nullptr;

std::string absolute(std::string_view path) {
  std::error_code error;
  const std::filesystem::path made = std::filesystem::absolute(std::filesystem::path(path), error);
  std::string normal = (error ? std::filesystem::path(path) : made).lexically_normal().string();
  // No separator at the end, but for a root ("/", "Z:\\").
  while (normal.size() > 1 && (normal.back() == '/' || normal.back() == '\\') &&
         normal[normal.size() - 2] != ':') {
    normal.pop_back();
  }
  return normal;
}

void add_entry(Journal& journal, const std::string& entry) {
  if (std::fputs(entry.c_str(), journal.entries) < 0 || std::fflush(journal.entries) != 0) {
    refuse("cannot write the journal");
  }
}

}  // namespace

bool os::skipped(FaultPoint point) {
  for (std::size_t i = 0; i < std::size(kFaultPoints); ++i) {
    if (kFaultPoints[i].first == point) return skips.skipped[i];
  }
  return false;
}

bool os::journal_kept() { return journal_opened; }

void os::journal(const std::string& head, std::string_view path, std::string_view second_path) {
  Journal& journal = the_journal();
  if (journal.entries == nullptr) return;
  std::string entry = head;
  if (!path.empty()) entry += '\t' + absolute(path);
  if (!second_path.empty()) entry += '\t' + absolute(second_path);
  entry += "\n";
  const std::lock_guard lock(journal.mutex);
  add_entry(journal, entry);
}

void os::journal_write(std::uint64_t id, std::uint64_t offset, std::span<const std::byte> bytes) {
  Journal& journal = the_journal();
  if (journal.entries == nullptr) return;
  const std::lock_guard lock(journal.mutex);
  if (std::fwrite(bytes.data(), 1, bytes.size(), journal.data) != bytes.size() ||
      std::fflush(journal.data) != 0) {
    refuse("cannot write the journal's data");
  }
  add_entry(journal, "write\t" + std::to_string(id) + "\t" + std::to_string(offset) + "\t" +
                         std::to_string(bytes.size()) + "\t" + std::to_string(journal.data_size) + "\n");
  journal.data_size += bytes.size();
}
