// Every call through the OS layer that can lose data is failed in turn, at
// each of its fault points and in each scenario, on a real run of the test
// build: the run must say so in one message and leave DROMEL.DAT as it was,
// with nothing else left in the folder. A fault the run takes in its stride
// (a leftover name it cannot remove once the new file is in place) must
// leave the new file, and the next run clears what it left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <iostream>

#include "os/faults.h"
#include "os_config.h"
#include "robustness.h"

namespace dromel_test {
namespace {

using namespace std::string_literals;

struct Scenario {
  const char* name;
  char mode;
  bool data_file_exists;
  bool other_owner = false;  // the data file belongs to another user (needs root)
  // The list follows the answers on standard input, read in turn, where a
  // plain file is read by the helpers by the place of its pieces.
  bool list_on_standard_input = false;
  // From the command line with --backup, over an older DROMEL.BAK: it must
  // be the replaced file once the run is done, and as it was otherwise.
  bool backup = false;
};

constexpr Scenario kScenarios[] = {
    {"append to a data file", 'a', true},
    {"new data file over an old one", 'n', true},
    {"append with no data file yet", 'a', false},
    {"new data file where there is none", 'n', false},
    {"append to another user's data file", 'a', true, true},
    {"append a list read from standard input", 'a', true, false, true},
    {"append with a backup over an older one", 'a', true, false, false, true},
};

const std::string kOlderBackup = "an older DROMEL.BAK";

// The command line of a run of the scenario; none for the dialogue.
std::vector<std::string> args_of(const Scenario& scenario) {
  if (scenario.backup) return {std::string("-") + scenario.mode + "b", "LIST.TXT"};
  return {};
}

// What the message on standard error must say at each point.
std::string_view reason_at(os::FaultPoint point) {
  return point == os::FaultPoint::allocate ? "memory" : "Input/output error";
}

// The owner of the file at `path`.
uid_t owner_of(const std::filesystem::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// Two records and the first bytes of a third, as a run killed while
// appending in an older version could leave it.
std::string old_data_file() {
  return record_image("OLD1", "T1", "1234.00", "Old one ") +
         record_image("OLD2", "T2", "5678.00", "Old two ") + std::string("OLD", 3);
}

// Enough records for several write blocks and a list of several read blocks.
const std::string& big_list() {
  static const std::string list = make_list("K", 20000, 4);
  return list;
}

// What a run of the scenario reads on standard input: the answers, naming
// LIST.TXT or standard input itself, and then the list if so.
std::string input_of(const Scenario& scenario) {
  if (scenario.backup) return "";
  return scenario.list_on_standard_input ? answers("/dev/stdin", scenario.mode) + big_list()
                                         : answers("LIST.TXT", scenario.mode);
}

TEST(FaultInjection, AnUnknownFaultPointIsRefused) {
  Scratch dir;
  dir.write("LIST.TXT", "K1 T1 label\n 1.5\n");
  for (const char* setting : {"x:1", "writes:1", "write", "write:0", "write:1:", "write:one"}) {
    SCOPED_TRACE(setting);
    const RunResult run = run_dromel(dir.path(), answers("LIST.TXT", 'a'),
                                     {.binary = kDromelFaulty,
                                      .env = {std::string("DROMEL_FAULT=") + setting}});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("dromel_faulty: ")) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(dir.exists("DROMEL.DAT"));
  }
  const RunResult unknown =
      run_dromel(dir.path(), "", {.binary = kDromelFaulty, .env = {"DROMEL_FAULT=x:1"}});
  EXPECT_EQ(unknown.err, "dromel_faulty: unknown fault point \"x\"\n");
}

// One walk: every call at one fault point failed in turn, in one scenario.
// The test build counts and fails only the calls of the run's main thread,
// in the order it makes them, so that a failure at POINT:N replays as it
// is. Every change to the disk is made there. The helper threads' calls are
// failed one by one on one CPU, where no helper is started and their jobs
// run on the main thread in order; and, so that a failure on a helper
// thread itself is carried back as it must be, on all CPUs counted across
// the helpers (DROMEL_FAULT_ON=helpers), where which call is the Nth
// depends on how the helpers were scheduled.
enum class Threads { main, one_cpu, helpers };

struct Walk {
  const Scenario* scenario;
  os::FaultPoint point;
  std::string_view point_name;
  Threads threads;
};

const char* threads_name(Threads threads) {
  switch (threads) {
    case Threads::main:
      return "all CPUs";
    case Threads::one_cpu:
      return "one CPU";
    case Threads::helpers:
      return "all CPUs, on the helper threads";
  }
  return "";
}

// The points at which the helper threads call.
bool helpers_call(os::FaultPoint point) {
  return point == os::FaultPoint::allocate || point == os::FaultPoint::read;
}

std::vector<Walk> walks() {
  std::vector<Walk> made;
  for (const Scenario& scenario : kScenarios) {
    for (const auto& [point, point_name] : os::kFaultPoints) {
      for (const Threads threads : {Threads::main, Threads::one_cpu, Threads::helpers}) {
        if (threads != Threads::helpers || helpers_call(point)) {
          made.push_back({&scenario, point, point_name, threads});
        }
      }
    }
  }
  return made;
}

std::string walk_name(const testing::TestParamInfo<Walk>& info) {
  std::string name = info.param.scenario->name + "_"s + std::string(info.param.point_name) +
                     "_" + threads_name(info.param.threads);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// As ctest and a failure name the walk.
void PrintTo(const Walk& walk, std::ostream* out) { *out << walk_name({walk, 0}); }

class EveryFailedCall : public testing::TestWithParam<Walk> {};

TEST_P(EveryFailedCall, LeavesTheDataFileAsItWas) {
  const Scenario& scenario = *GetParam().scenario;
  const os::FaultPoint point = GetParam().point;
  const std::string_view point_name = GetParam().point_name;
  const Threads threads = GetParam().threads;
  const unsigned cpus = threads == Threads::one_cpu ? 1 : 0;
  if (scenario.other_owner && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  if (threads == Threads::helpers && usable_cpus() == 1) GTEST_SKIP() << "no helper thread on one CPU";
  Scratch notes;  // where the test build notes a fault it injected
  const auto hit_file = notes / "hit";
  const std::string old_bytes = scenario.data_file_exists ? old_data_file() : "";
  // An append leaves out the old file's partial record, and says so.
  const bool stray = scenario.data_file_exists && scenario.mode == 'a';
  const int done = stray ? 3 : 0;
  const std::string done_err =
      stray ? "dromel: DROMEL.DAT: 3 bytes at the end fill no record; left out\n" : "";
  auto prepare = [&](const Scratch& dir) {
    dir.write("LIST.TXT", big_list());
    if (scenario.data_file_exists) dir.write("DROMEL.DAT", old_bytes);
    if (scenario.backup) dir.write("DROMEL.BAK", kOlderBackup);
    if (scenario.other_owner) {
      ASSERT_EQ(::chown((dir / "DROMEL.DAT").c_str(), 1, 1), 0);
    }
  };

  Scratch reference;
  prepare(reference);
  ASSERT_EQ(run_dromel(reference.path(), input_of(scenario), {.args = args_of(scenario), .cpus = cpus}).status,
            done);
  const std::string new_bytes = reference.read("DROMEL.DAT");

  // How many calls were failed, and how many of them the run took in its
  // stride.
  long failed = 0, tolerated = 0;
  for (long call = 1;; ++call) {
    const std::string setting = std::string(point_name) + ":" + std::to_string(call);
    SCOPED_TRACE(setting);
    ASSERT_LT(call, 1000) << "the run never got past its faults";
    Scratch dir;
    prepare(dir);
    std::filesystem::remove(hit_file);
    const RunResult run = run_dromel(
        dir.path(), input_of(scenario),
        {.binary = kDromelFaulty,
         .args = args_of(scenario),
         .env = {"DROMEL_FAULT=" + setting, "DROMEL_FAULT_HIT=" + hit_file.string(),
                 threads == Threads::helpers ? "DROMEL_FAULT_ON=helpers" : "DROMEL_FAULT_ON="},
         .cpus = cpus});
    if (!std::filesystem::exists(hit_file)) {
      // The run made fewer calls than that.
      EXPECT_EQ(run.status, done) << run.err;
      EXPECT_EQ(run.err, done_err);
      EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), new_bytes));
      EXPECT_EQ(owner_of(dir / "DROMEL.DAT"), scenario.other_owner ? 1u : ::geteuid());
      if (scenario.backup) {
        EXPECT_TRUE(same_bytes(dir.read("DROMEL.BAK"), old_bytes));
      }
      break;
    }
    ++failed;
    if (run.status == done) {
      // Taken in its stride: the new file is in place, and whatever the
      // run could not clear away the next one does.
      ++tolerated;
      EXPECT_EQ(run.err, done_err);
      EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), new_bytes));
      dir.write("EMPTY.TXT", "");
      EXPECT_EQ(run_dromel(dir.path(), answers("EMPTY.TXT", 'a')).status, 0);
      EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), new_bytes));
      std::vector<std::string> names = {"DROMEL.DAT", "EMPTY.TXT", "LIST.TXT"};
      if (scenario.backup) {
        EXPECT_TRUE(same_bytes(dir.read("DROMEL.BAK"), old_bytes));
        names.insert(names.begin(), "DROMEL.BAK");
      }
      EXPECT_EQ(dir.names(), names);
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("dromel: ")) << run.err;
    EXPECT_NE(run.err.find(reason_at(point)), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    std::vector<std::string> expected_names = {"LIST.TXT"};
    // A list the dialogue cannot open leaves an empty data file where there
    // was none, as the dialogue always has.
    const bool list_not_opened =
        run.out.ends_with("...File Not Found... !") && run.err.starts_with("dromel: LIST.TXT: ");
    if (!scenario.data_file_exists && list_not_opened) {
      EXPECT_EQ(dir.read("DROMEL.DAT"), "");
      expected_names.insert(expected_names.begin(), "DROMEL.DAT");
    }
    if (scenario.backup) {
      EXPECT_EQ(dir.read("DROMEL.BAK"), kOlderBackup);
      expected_names.insert(expected_names.begin(), "DROMEL.BAK");
    }
    if (scenario.data_file_exists) {
      EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), old_bytes));
      expected_names.insert(expected_names.begin(), "DROMEL.DAT");
      if (scenario.other_owner) {
        EXPECT_EQ(owner_of(dir / "DROMEL.DAT"), 1u);
      }
    }
    // With no data file before, the one made for the lock is gone again
    // (but for that empty one).
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(dir.names(), expected_names);
  }
  std::cout << scenario.name << ", " << threads_name(threads) << ": " << failed
            << " calls failed at " << point_name;
  if (tolerated > 0) std::cout << ", " << tolerated << " of them taken in the run's stride";
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, EveryFailedCall, testing::ValuesIn(walks()), walk_name);

// Every fault point is reached in some scenario: a point none reaches is
// one the code does not pass through, and its walks test nothing.
TEST(FaultInjection, EveryFaultPointIsReached) {
  Scratch notes;
  const auto hit_file = notes / "hit";
  for (const auto& [point, point_name] : os::kFaultPoints) {
    std::string reached_in;
    for (const Scenario& scenario : kScenarios) {
      if (scenario.other_owner && ::geteuid() != 0) continue;
      Scratch dir;
      dir.write("LIST.TXT", big_list());
      if (scenario.data_file_exists) dir.write("DROMEL.DAT", old_data_file());
      if (scenario.other_owner) {
        ASSERT_EQ(::chown((dir / "DROMEL.DAT").c_str(), 1, 1), 0);
      }
      std::filesystem::remove(hit_file);
      run_dromel(dir.path(), input_of(scenario),
                 {.binary = kDromelFaulty,
                  .env = {"DROMEL_FAULT=" + std::string(point_name) + ":1",
                          "DROMEL_FAULT_HIT=" + hit_file.string()}});
      if (std::filesystem::exists(hit_file)) {
        reached_in = scenario.name;
        break;
      }
    }
    EXPECT_FALSE(reached_in.empty()) << point_name << " was never reached";
    std::cout << point_name << ": reached in \"" << reached_in << "\"\n";
  }
}

// Each message names the step that failed: of having the data file (its
// folder's lock, then its own) or of the rewrite.
TEST(FaultInjection, EachFailureNamesItsStep) {
  const struct {
    const char* fault;
    const char* message;
  } cases[] = {
      {"open:3", "dromel: cannot open the folder of DROMEL.DAT: Input/output error\n"},
      {"lock:1", "dromel: cannot lock DROMEL.DAT: Input/output error\n"},
      {"open:4", "dromel: cannot open DROMEL.DAT: Input/output error\n"},
      {"lock:2", "dromel: cannot lock DROMEL.DAT: Input/output error\n"},
      {"write:1", "dromel: DROMEL.DAT: cannot write the new file: Input/output error\n"},
      {"sync:1", "dromel: DROMEL.DAT: cannot sync the new file to disk: Input/output error\n"},
      {"rename:1", "dromel: DROMEL.DAT: cannot put the new file in place: Input/output error\n"},
      {"folder_sync:1", "dromel: DROMEL.DAT: cannot sync the data file's folder: Input/output error\n"},
      {"chmod:1",
       "dromel: DROMEL.DAT: cannot give the new file the old one's permissions: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Scratch dir;
    dir.write("LIST.TXT", "K1 T1 L\n 1.5\n");
    dir.write("DROMEL.DAT", old_data_file());
    const RunResult run = run_dromel(dir.path(), answers("LIST.TXT", 'a'),
                                     {.binary = kDromelFaulty, .env = {"DROMEL_FAULT="s + c.fault}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), old_data_file()));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
  }
}

// What a memory test runs: a tool, its arguments and its standard input.
struct Invocation {
  const char* binary;
  std::vector<std::string> args;
  std::string input;
};

// The dialogue's `dromel`, appending LIST.TXT.
Invocation appending_list() { return {kDromel, {}, answers("LIST.TXT", 'a')}; }

// A run of `what` in `dir` on `cpus` CPUs, in at most `kib` KiB of address
// space.
RunResult run_in_address_space(const Scratch& dir, const Invocation& what, long kib, unsigned cpus) {
  std::vector<std::string> args = {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                   what.binary};
  args.insert(args.end(), what.args.begin(), what.args.end());
  return run_dromel(dir.path(), what.input, {.binary = "/bin/sh", .args = args, .cpus = cpus});
}

// The least address space, to 256 KiB, in which the run of `what` that
// `prepare` sets up ends as it does with no limit, on `cpus` CPUs. How much
// that is depends on the libraries, the system and the number of CPUs, so it
// is measured rather than assumed.
long least_address_space_kib(const std::function<void(const Scratch&)>& prepare, const Invocation& what,
                             unsigned cpus) {
  Scratch unlimited;
  prepare(unlimited);
  const RunResult reference =
      run_dromel(unlimited.path(), what.input, {.binary = what.binary, .args = what.args, .cpus = cpus});
  long fails = 1024, succeeds = 1 << 22;
  auto runs_in = [&](long kib) {
    Scratch dir;
    prepare(dir);
    const RunResult run = run_in_address_space(dir, what, kib, cpus);
    return run.status == reference.status && run.err == reference.err;
  };
  EXPECT_TRUE(runs_in(succeeds)) << "no run in " << succeeds << " KiB";
  while (succeeds - fails > 256) {
    const long middle = fails + (succeeds - fails) / 2;
    (runs_in(middle) ? succeeds : fails) = middle;
  }
  return succeeds;
}

// Memory that truly runs out, in operator new or where the list's text or
// records grow, on whichever thread asks first: the run stops as a signal
// stops it, undone, with the message of what the memory was for.
TEST(FaultInjection, MemoryRunningOutLeavesTheFolderAsItWas) {
  if (!kPeakMemoryCounts) GTEST_SKIP() << "a memory limit means nothing under AddressSanitizer";
  // A line of 60 MiB, with room for half of it beyond what the same run of a
  // short line takes on as many CPUs: the line cannot be held, and whatever
  // the run's threads take makes it run out only the sooner.
  constexpr std::size_t kLine = 60 << 20;
  const std::string short_list = "K1 T1 label\n 1.5\n";
  const std::string list = "K1 T1 " + std::string(kLine, 'x') + "\n 1.5\n";
  const unsigned all = usable_cpus();
  for (const unsigned cpus : {1u, std::min(2u, all), all}) {
    for (const bool data_file_exists : {false, true}) {
      SCOPED_TRACE(std::to_string(cpus) + " CPUs, " +
                   (data_file_exists ? "a data file before" : "no data file before"));
      auto prepare = [&](const Scratch& dir, const std::string& text) {
        dir.write("LIST.TXT", text);
        if (data_file_exists) dir.write("DROMEL.DAT", old_data_file());
      };
      const long short_run_kib =
          least_address_space_kib([&](const Scratch& dir) { prepare(dir, short_list); }, appending_list(), cpus);
      const long limit_kib = short_run_kib + static_cast<long>(kLine / 2 / 1024);
      SCOPED_TRACE("a short line runs in " + std::to_string(short_run_kib) + " KiB, the limit is " +
                   std::to_string(limit_kib) + " KiB");
      Scratch dir;
      prepare(dir, list);
      const RunResult run = run_in_address_space(dir, appending_list(), limit_kib, cpus);
      std::cout << cpus << " CPUs: a short line runs in " << short_run_kib << " KiB; in "
                << limit_kib << " KiB the long one ends with " << run.err;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "dromel: LIST.TXT: not enough memory for its records\n");
      if (data_file_exists) {
        EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), old_data_file()));
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"DROMEL.DAT", "LIST.TXT"}));
      } else {
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"LIST.TXT"}));
      }
    }
  }
}

// dromel-dump stops the same way when the memory to check or list a file, or
// to hold the records of a key, runs out, with the message of what it was
// for and status 2. To be checked or listed the file is in reverse order, so
// that both sort it, and each record has a key of its own, so that sorting
// takes more than half again the file's size besides its mapping: room for
// the mapping and a half is too little. A key's records to be listed are
// held as they are found, without the file mapped: room for half of them is
// too little. Shown as text or CSV they are not held, and the room of a
// small file's run and a quarter of the key's records is plenty.
TEST(FaultInjection, DumpMemoryRunningOutSaysWhatTheMemoryWasFor) {
  if (!kPeakMemoryCounts) GTEST_SKIP() << "a memory limit means nothing under AddressSanitizer";
  auto reversed_keys = [](std::size_t records) {
    std::string file;
    for (std::size_t i = records; i > 0; --i) {
      char key[32];
      std::snprintf(key, sizeof key, "K%07zu", i);
      file += record_image(key, "T1", "1000.00", "label");
    }
    return file;
  };
  auto one_key = [](std::size_t records) {
    std::string file;
    for (std::size_t i = 0; i < records; ++i) {
      char value[32];
      std::snprintf(value, sizeof value, "%zu.00", 1000 + i);
      file += record_image("K1", "T1", value, "label");
    }
    return file;
  };
  const struct {
    std::vector<std::string> args;
    std::string (*file)(std::size_t records);
    std::size_t room_in_halves;  // the room given beyond a small file's run, in halves of the big file
    const char* message;
  } cases[] = {
      {{"--check"}, reversed_keys, 3, "dromel-dump: DROMEL.DAT: not enough memory to check its records\n"},
      {{"--list"}, reversed_keys, 3, "dromel-dump: DROMEL.DAT: not enough memory to write its records as a list\n"},
      {{"--key", "K1", "--list"}, one_key, 1,
       "dromel-dump: DROMEL.DAT: not enough memory for the records of the keys\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string small_file = c.file(1000), big_file = c.file(200000);
    const Invocation dump = {kDromelDump, c.args, ""};
    const long small_kib =
        least_address_space_kib([&](const Scratch& dir) { dir.write("DROMEL.DAT", small_file); }, dump, 1);
    const long limit_kib = small_kib + static_cast<long>(big_file.size() * c.room_in_halves / 2 / 1024);
    Scratch dir;
    dir.write("DROMEL.DAT", big_file);
    const RunResult run = run_in_address_space(dir, dump, limit_kib, 1);
    std::cout << c.args[0] << ": a file of 1000 records is read in " << small_kib << " KiB; in " << limit_kib
              << " KiB one of 200000 ends with " << run.err;
    EXPECT_EQ(run.status, 2);
    if (DROMEL_HAVE_SCHED_GETAFFINITY || c.args[0] != "--key") {
      EXPECT_EQ(run.err, c.message);
    } else {
      // A build that cannot keep a process to one CPU runs a helper on each
      // of the machine's, and the list of the key's records is written on
      // them, in memory of their own: it may run out there first.
      EXPECT_TRUE(run.err == c.message ||
                  run.err == "dromel-dump: DROMEL.DAT: not enough memory to write its records as a list\n")
          << run.err;
    }
    EXPECT_TRUE(same_bytes(dir.read("DROMEL.DAT"), big_file));
  }
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "--key as CSV" : "--key as text");
    std::vector<std::string> args = {"--key", "K1"};
    if (csv) args.push_back("--csv");
    const Invocation dump = {kDromelDump, args, ""};
    const std::string small_file = one_key(1000), big_file = one_key(200000);
    const long small_kib =
        least_address_space_kib([&](const Scratch& dir) { dir.write("DROMEL.DAT", small_file); }, dump, 1);
    Scratch dir;
    dir.write("DROMEL.DAT", big_file);
    const RunResult run =
        run_in_address_space(dir, dump, small_kib + static_cast<long>(big_file.size() / 4 / 1024), 1);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 200001);
  }
}

}  // namespace
}  // namespace dromel_test
