// A power cut at any moment of a run loses nothing. The test build keeps a
// journal of every call of a run that changes the disk (os/faults.h, `journal`);
// from it this test builds, for every prefix of the journal, the states a
// power cut just after that call may leave on the disk, and checks each.
//
// The model is the weakest that journaling file systems (ext4, XFS, NTFS)
// give, and weaker than each where they differ:
// - A file's contents, size and mode are durable as of its last sync. Each
//   512-byte sector written since may hold any of the versions it had
//   since (the old bytes, or those of any later write: in order, out of
//   order, torn within a write), and the size any it had, the new bytes
//   zeros where their sectors did not reach the disk. Where the versions
//   are many, a fixed number of them is chosen with a fixed seed (24;
//   DROMEL_POWER_CUT_SAMPLES=N takes N). Only the file DROMEL.DAT names is
//   varied so: the tool never reads the other files a run writes, and
//   only removes them by name.
// - A folder's entries are durable as of its last sync. Of the changes
//   since (names made, linked, renamed, exchanged, removed) any subset may
//   have reached the disk, each whole: a rename over an existing name leaves
//   the name on the old file or the new, never on none, and an exchange of
//   two names both or neither. A file's own sync
//   makes none of its names durable.
// - A file left with no name is gone.
// In each state DROMEL.DAT must be the old file or the new, whole (the new
// one only once the run has said it succeeded), and no DROMEL.DAT only
// where there was none (or the empty one a first run made to lock it,
// where the journal shows it made one); `dromel-dump --check` must say of
// it what it says of that file; and the next run there must succeed, clear what the run
// left behind and nothing else, and give the records it gives after the
// run or without it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "robustness.h"

namespace dromel_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSector = 512;
// Every subset of a folder's unsynced changes is built up to this many
// changes; beyond it every prefix of them and a sample.
constexpr std::size_t kAllSubsetsUpTo = 10;
constexpr std::size_t kSampledSubsets = 256;

// How many versions of a named file with unsynced writes each state takes,
// unless DROMEL_POWER_CUT_SAMPLES asks for more.
std::size_t content_samples() {
  const char* asked = std::getenv("DROMEL_POWER_CUT_SAMPLES");
  const long count = asked != nullptr ? std::atol(asked) : 0;
  return count > 6 ? static_cast<std::size_t>(count) : 24;
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 14695981039346656037ull) {
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// ---------------------------------------------------------------------------
// The journal.

struct Entry {
  std::string kind;
  std::vector<std::string> fields;
  std::string line;
};

std::vector<Entry> read_journal(const fs::path& path) {
  std::vector<Entry> entries;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    Entry entry;
    entry.line = line;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      const std::string field = line.substr(start, tab - start);
      if (entry.kind.empty()) {
        entry.kind = field;
      } else {
        entry.fields.push_back(field);
      }
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---------------------------------------------------------------------------
// The disk as the model sees it.

struct Write {
  std::uint64_t offset;
  std::string_view bytes;  // in the journal's data
};

// A file: what of it is durable, and what the run did to it since.
struct ModelFile {
  fs::path pristine;  // a file of the folder before the run, never written: its copy
  std::shared_ptr<const std::string> durable = std::make_shared<const std::string>();
  unsigned durable_mode = 0, mode = 0;
  std::vector<Write> writes;  // since its last sync
};

// A change of a folder's entries: each name to a file, or to none (-1).
struct Change {
  std::string folder;
  std::vector<std::pair<std::string, int>> names;
};

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// A file's bytes with the writes since its last sync applied, for `sector`
// (the versions each sector holds) and `writes_in_size` (how many of the
// writes the size takes in); all of them when both say so.
std::string contents_after(const ModelFile& file, std::size_t writes_in_size,
                           const std::function<std::size_t(std::uint64_t)>& sector_version) {
  std::string bytes = file.pristine.empty() ? *file.durable : read_file(file.pristine);
  std::uint64_t size = bytes.size();
  for (std::size_t i = 0; i < writes_in_size && i < file.writes.size(); ++i) {
    size = std::max<std::uint64_t>(size, file.writes[i].offset + file.writes[i].bytes.size());
  }
  bytes.resize(size, '\0');
  for (std::size_t i = 0; i < file.writes.size(); ++i) {
    const Write& write = file.writes[i];
    const std::uint64_t end = std::min<std::uint64_t>(write.offset + write.bytes.size(), size);
    for (std::uint64_t at = write.offset; at < end;) {
      const std::uint64_t sector = at / kSector;
      const std::uint64_t stop = std::min(end, (sector + 1) * kSector);
      if (sector_version(sector) > i) {
        bytes.replace(at, stop - at, write.bytes.substr(at - write.offset, stop - at));
      }
      at = stop;
    }
  }
  return bytes;
}

struct Model {
  std::vector<ModelFile> files;
  std::map<std::string, int> by_id;                     // the journal's file numbers
  std::map<std::string, int> durable_names, run_names;  // on the disk; as the run sees them
  std::vector<Change> unsynced;                         // in the order made
  std::string trouble;                                  // an entry the model cannot follow

  int name(const std::string& path) {
    const auto found = run_names.find(path);
    if (found == run_names.end()) {
      trouble = "no file is named " + path;
      return -1;
    }
    return found->second;
  }
  int file(const std::string& id) {
    const auto found = by_id.find(id);
    if (found == by_id.end()) {
      trouble = "no file has the number " + id;
      return -1;
    }
    return found->second;
  }
  void change(std::vector<std::pair<std::string, int>> names) {
    const std::string folder = folder_of(names.front().first);
    for (const auto& [path, file_index] : names) {
      if (folder_of(path) != folder) trouble = "a change across folders";
      if (file_index < 0) {
        run_names.erase(path);
      } else {
        run_names[path] = file_index;
      }
    }
    unsynced.push_back({folder, std::move(names)});
  }
  int make(unsigned mode) {
    ModelFile made;
    made.durable_mode = made.mode = mode;
    files.push_back(std::move(made));
    return static_cast<int>(files.size() - 1);
  }

  // Follows one entry; `path` makes the journal's absolute paths the
  // model's, relative to the folder the run worked in.
  void follow(const Entry& entry, const std::string& data,
              const std::function<std::string(const std::string&)>& path) {
    const auto& f = entry.fields;
    auto need = [&](std::size_t count) {
      if (f.size() == count) return true;
      trouble = "malformed entry";
      return false;
    };
    const std::string& kind = entry.kind;
    if (kind == "create" && need(3)) {
      const int made = make(static_cast<unsigned>(std::stoul(f[1], nullptr, 8)));
      by_id[f[0]] = made;
      change({{path(f[2]), made}});
    } else if (kind == "create_unnamed" && need(3)) {
      by_id[f[0]] = make(static_cast<unsigned>(std::stoul(f[1], nullptr, 8)));
    } else if (kind == "write" && need(4)) {
      const int written = file(f[0]);
      const std::uint64_t length = std::stoull(f[2]), at = std::stoull(f[3]);
      if (written < 0) return;
      if (!files[written].pristine.empty() || at + length > data.size()) {
        trouble = "a write the model cannot follow";
        return;
      }
      files[written].writes.push_back({std::stoull(f[1]), std::string_view(data).substr(at, length)});
    } else if (kind == "sync" && need(1)) {
      const int synced = file(f[0]);
      if (synced < 0) return;
      ModelFile& made = files[synced];
      if (!made.writes.empty()) {
        made.durable = std::make_shared<const std::string>(
            contents_after(made, made.writes.size(), [](std::uint64_t) { return std::size_t(-1); }));
        made.writes.clear();
      }
      made.durable_mode = made.mode;
    } else if (kind == "chmod" && need(2)) {
      const int changed = file(f[0]);
      if (changed >= 0) files[changed].mode = static_cast<unsigned>(std::stoul(f[1], nullptr, 8));
    } else if ((kind == "chown" && need(3)) || (kind == "attributes" && need(2))) {
      // Owners are not compared: the tests run as one user. Windows
      // attributes have no POSIX mode to show them.
    } else if (kind == "link" && need(2)) {
      const int linked = file(f[0]);
      if (linked >= 0) change({{path(f[1]), linked}});
    } else if (kind == "link_name" && need(2)) {
      const int linked = name(path(f[0]));
      if (linked >= 0) change({{path(f[1]), linked}});
    } else if (kind == "rename" && need(2)) {
      const int moved = name(path(f[0]));
      if (moved >= 0) change({{path(f[1]), moved}, {path(f[0]), -1}});
    } else if (kind == "exchange" && need(2)) {
      // Both names change in one step, each to the other's file.
      const int first = name(path(f[0])), second = name(path(f[1]));
      if (first >= 0 && second >= 0) change({{path(f[0]), second}, {path(f[1]), first}});
    } else if (kind == "unlink" && need(1)) {
      if (name(path(f[0])) >= 0) change({{path(f[0]), -1}});
    } else if (kind == "folder_sync" && need(1)) {
      const std::string folder = path(f[0]);
      std::vector<Change> left;
      for (Change& made : unsynced) {
        if (made.folder != folder) {
          left.push_back(std::move(made));
          continue;
        }
        for (const auto& [name_path, file_index] : made.names) {
          if (file_index < 0) {
            durable_names.erase(name_path);
          } else {
            durable_names[name_path] = file_index;
          }
        }
      }
      unsynced = std::move(left);
    } else if (trouble.empty()) {
      trouble = "an entry of a kind the model does not know (the tool truncates nothing)";
    }
  }
};

// ---------------------------------------------------------------------------
// A state after a power cut, as it is built on disk.

struct StateFile {
  fs::path pristine;                         // linked from the copy of the folder before the run
  std::shared_ptr<const std::string> bytes;  // or these
  unsigned mode = 0;
  std::uint64_t hash = 0;
  int model = -1;  // the model's file
};

struct CrashState {
  std::size_t prefix = 0;  // calls made before the power cut
  bool after_success = false;
  std::string how;  // which changes and which version, to name a broken state
  std::map<std::string, StateFile> files;
};

// One version of a file with unsynced writes; 0 is what is durable, 1 all
// the run wrote, 2 to 5 torn in set ways, the rest at random.
StateFile file_version(const ModelFile& file, std::size_t version, std::mt19937_64& random) {
  StateFile made;
  made.pristine = file.pristine;
  const std::size_t writes = file.writes.size();
  made.mode = version == 0 ? file.durable_mode : version == 1 || random() % 2 ? file.mode : file.durable_mode;
  if (writes == 0) {
    made.bytes = file.durable;
    return made;
  }
  made.pristine.clear();
  // The sectors the writes touch, in order.
  std::vector<std::uint64_t> sectors;
  for (const Write& write : file.writes) {
    if (write.bytes.empty()) continue;
    for (std::uint64_t s = write.offset / kSector; s <= (write.offset + write.bytes.size() - 1) / kSector;
         ++s) {
      sectors.push_back(s);
    }
  }
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  const std::uint64_t middle = sectors.empty() ? 0 : sectors[sectors.size() / 2];
  std::size_t in_size = writes;
  std::function<std::size_t(std::uint64_t)> sector_version;
  std::map<std::uint64_t, std::size_t> chosen;
  switch (version) {
    case 0:
      in_size = 0;
      sector_version = [](std::uint64_t) { return 0; };
      break;
    case 1:
      sector_version = [&](std::uint64_t) { return writes; };
      break;
    case 2:  // the size, no data: zeros
      sector_version = [](std::uint64_t) { return 0; };
      break;
    case 3:  // the data, not the size
      in_size = 0;
      sector_version = [&](std::uint64_t) { return writes; };
      break;
    case 4:  // torn in order: the first half of the sectors
      sector_version = [&](std::uint64_t s) { return s < middle ? writes : 0; };
      break;
    case 5:  // torn out of order: the second half
      sector_version = [&](std::uint64_t s) { return s >= middle ? writes : 0; };
      break;
    default:
      in_size = random() % (writes + 1);
      for (const std::uint64_t s : sectors) {
        const auto pick = random() % 3;
        chosen[s] = pick == 0 ? 0 : pick == 1 ? writes : random() % (writes + 1);
      }
      sector_version = [&](std::uint64_t s) { return chosen[s]; };
      break;
  }
  made.bytes = std::make_shared<const std::string>(contents_after(file, in_size, sector_version));
  return made;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Every name under `root`, folders with a "/" after them and symbolic links
// with what they name, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      name += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      name += "/";
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// The workloads.

struct Workload {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const fs::path&)> prepare;  // the folder before the run
  std::string run_folder = ".";                  // where the run works
  std::string data_file = "DROMEL.DAT";          // the file replaced, a link followed
  std::vector<std::string> skip = {};            // calls the protocol leaves out
  // The new file made under a name of its own, as where the file system
  // or the system makes no unnamed files.
  bool no_unnamed_files = false;
  bool posix_only = false;  // not a run the Windows build is given
  // The run keeps the replaced file as DROMEL.BAK beside the data file,
  // which each state must hold as the one before or the replaced file.
  bool backup = false;
};

// The Windows build's tool with the test build's switches, and wine to run
// it, when the Windows tests name them.
struct WindowsTool {
  std::string wine, tool;
};
std::optional<WindowsTool> windows_tool() {
  const char* wine = std::getenv("DROMEL_POWER_CUT_WINE");
  const char* tool = std::getenv("DROMEL_POWER_CUT_WINDOWS_TOOL");
  if (wine == nullptr || tool == nullptr || *wine == '\0' || *tool == '\0') return std::nullopt;
  return WindowsTool{wine, tool};
}

void write_in(const fs::path& root, const std::string& name, std::string_view bytes) {
  fs::create_directories((root / name).parent_path());
  write_bytes(root / name, bytes);
}

std::string two_old_records() {
  return record_image("OLD1", "T1", "1234.00", "Old one ") +
         record_image("OLD2", "T2", "5678.00", "Old two ");
}

// Common to every folder: the list, and the empty list the next run adds.
void lists(const fs::path& root, const std::string& folder = ".") {
  write_in(root, folder + "/LIST.TXT", make_list("K", 300, 4));
  write_in(root, folder + "/EMPTY.TXT", "");
}

// The lists, a DROMEL.DAT of two records and a DROMEL.BAK older than it,
// for the runs that keep a backup over an older one.
void lists_and_an_older_backup(const fs::path& root) {
  lists(root);
  write_in(root, "DROMEL.DAT", two_old_records());
  write_in(root, "DROMEL.BAK", record_image("BAK1", "T1", "4321.00", "Older backup "));
}

const std::string& big_old_file() {
  static const std::string bytes = [] {
    Scratch made;
    made.write("OLD.TXT", make_list("OLD", 30000, 10));
    const RunResult run = run_dromel(made.path(), "", {.args = {"-nq", "OLD.TXT"}});
    if (run.status != 0) throw std::runtime_error("cannot make the big old file: " + run.err);
    return made.read("DROMEL.DAT");
  }();
  return bytes;
}

std::vector<Workload> workloads() {
  return {
      {"append, with a killed run's leftover",
       {"-aq", "LIST.TXT"},
       [](const fs::path& root) {
         lists(root);
         write_in(root, "DROMEL.DAT", two_old_records());
         write_in(root, "DROMEL.DAT.dromel~new~99~0123456789abcdef", "half a new file");
         write_in(root, "DROMEL.DAT.dromel~new~mine", "not the tool's");
       }},
      {"new over an old file",
       {"-nq", "LIST.TXT"},
       [](const fs::path& root) {
         lists(root);
         write_in(root, "DROMEL.DAT", two_old_records());
       }},
      {"first run, append", {"-aq", "LIST.TXT"}, [](const fs::path& root) { lists(root); }},
      {"first run, new", {"-nq", "LIST.TXT"}, [](const fs::path& root) { lists(root); }},
      {"several lists",
       {"-aq", "A.TXT", "LIST.TXT", "B.TXT"},
       [](const fs::path& root) {
         lists(root);
         write_in(root, "A.TXT", make_list("A", 50, 3));
         write_in(root, "B.TXT", make_list("K", 100, 2));  // duplicates of LIST.TXT's
         write_in(root, "DROMEL.DAT", two_old_records());
       }},
      {"symbolic link to the data file",
       {"-aq", "LIST.TXT"},
       [](const fs::path& root) {
         lists(root, "run");
         write_in(root, "store/REAL.DAT", two_old_records());
         fs::create_symlink("../store/REAL.DAT", root / "run/DROMEL.DAT");
       },
       "run",
       "store/REAL.DAT",
       {},
       false,
       true},
      {"append to a file of 300,000 records",
       {"-aq", "LIST.TXT"},
       [](const fs::path& root) {
         lists(root);
         write_in(root, "DROMEL.DAT", big_old_file());
       }},
      {"append, where no file is made without a name",
       {"-aq", "LIST.TXT"},
       [](const fs::path& root) {
         lists(root);
         write_in(root, "DROMEL.DAT", two_old_records());
       },
       ".",
       "DROMEL.DAT",
       {},
       true,
       true},
      {"first run, where no file is made without a name",
       {"-nq", "LIST.TXT"},
       [](const fs::path& root) { lists(root); },
       ".",
       "DROMEL.DAT",
       {},
       true,
       true},
      {"append with --backup, over an older DROMEL.BAK",
       {"-aqb", "LIST.TXT"},
       lists_and_an_older_backup,
       ".",
       "DROMEL.DAT",
       {},
       false,
       false,
       true},
      {"new with --backup, no DROMEL.BAK before",
       {"-nqb", "LIST.TXT"},
       [](const fs::path& root) {
         lists(root);
         write_in(root, "DROMEL.DAT", two_old_records());
       },
       ".",
       "DROMEL.DAT",
       {},
       false,
       false,
       true},
      {"first run with --backup, which keeps none",
       {"-aqb", "LIST.TXT"},
       [](const fs::path& root) { lists(root); },
       ".",
       "DROMEL.DAT",
       {},
       false,
       false,
       true},
      {"append with --backup, where no file is made without a name",
       {"-aqb", "LIST.TXT"},
       lists_and_an_older_backup,
       ".",
       "DROMEL.DAT",
       {},
       true,
       true,
       true},
      {"append to an unsorted file",
       {"-aq", "LIST.TXT"},
       [](const fs::path& root) {
         lists(root);
         write_in(root, "DROMEL.DAT",
                  record_image("ZED", "T9", "9999.00", "Dropped ") +
                      record_image("K7", "T7", "1007.17", "Late ") + two_old_records() +
                      record_image("K7", "T7", "1007.17", "Late again "));
       }},
  };
}

// ---------------------------------------------------------------------------
// The sweep.

// What a run leaves where the sweep compares: the data file, what
// dromel-dump says of it, and the folder after the next run.
struct Reference {
  std::string bytes;
  RunResult check;
  RunResult next;
  std::string next_bytes;
  std::vector<std::string> next_tree;
};

struct Tally {
  std::size_t prefixes = 0, built = 0, distinct = 0, checked = 0, sampled_prefixes = 0;
  std::size_t most_at_a_prefix = 0;
  std::size_t lock_left = 0;                  // sound states with the empty DROMEL.DAT made for the lock
  std::map<std::string, std::size_t> broken;  // by kind
  std::vector<std::string> examples;          // the first broken states, described
  std::size_t broken_total() const {
    std::size_t total = 0;
    for (const auto& [kind, count] : broken) total += count;
    return total;
  }
};

std::string shown(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// What a sound state is noted for: the empty DROMEL.DAT a first run made
// to lock it, left by the power cut.
constexpr const char* kLockLeft = "lock left";

class Sweep {
 public:
  explicit Sweep(const Workload& workload, std::optional<WindowsTool> windows = std::nullopt)
      : workload_(workload), windows_(std::move(windows)) {}

  Tally run();

 private:
  void build(const fs::path& dir, const CrashState& state) const;
  Reference reference(const fs::path& dir) const;
  // The state's defect, by kind and in words; empty when it has none.
  std::pair<std::string, std::string> check(const CrashState& state) const;
  std::vector<std::string> without_backup(std::vector<std::string> names) const;
  void generate(const Model& model, std::size_t prefix, bool after_success, std::size_t& built_here);
  void submit(CrashState state);
  void worker();

  const Workload& workload_;
  std::optional<WindowsTool> windows_;     // the run recorded is the Windows build's, under wine
  Scratch before_;                         // the folder before the run, never changed
  fs::path root_;                          // where the run was recorded, as its journal names it
  std::vector<std::string> dirs_, links_;  // of the folder before the run
  std::vector<std::pair<std::string, std::string>> symlinks_;
  std::optional<Reference> old_, new_;
  bool had_data_file_ = false;
  bool lock_made_ = false;  // the run made DROMEL.DAT, empty, to lock it
  std::optional<std::string> old_backup_;  // DROMEL.BAK before the run, where there was one
  std::string backup_path_ = (fs::path(workload_.data_file).parent_path() / "DROMEL.BAK").lexically_normal().string();
  unsigned new_mode_ = 0;
  std::size_t samples_ = content_samples();
  std::string data_path_ = fs::path(workload_.data_file).lexically_normal().string();

  std::unordered_set<std::string> seen_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<CrashState> queue_;
  bool done_ = false;
  Tally tally_;
};

void Sweep::build(const fs::path& dir, const CrashState& state) const {
  for (const std::string& folder : dirs_) fs::create_directories(dir / folder);
  for (const auto& [name, target] : symlinks_) fs::create_symlink(target, dir / name);
  // Names of one file are links to one file here too. (Each state has a
  // copy of its own even of a file unchanged: states are checked at once,
  // and a run locks the data file.)
  std::map<int, fs::path> made;
  for (const auto& [name, file] : state.files) {
    const fs::path path = dir / name;
    if (const auto linked = made.find(file.model); linked != made.end()) {
      fs::create_hard_link(linked->second, path);
      continue;
    }
    made[file.model] = path;
    if (!file.pristine.empty()) {
      fs::copy_file(file.pristine, path);
    } else {
      write_bytes(path, *file.bytes);
    }
    fs::permissions(path, static_cast<fs::perms>(file.mode));
  }
}

Reference Sweep::reference(const fs::path& dir) const {
  Reference made;
  const fs::path run_in = dir / workload_.run_folder;
  if (fs::exists(dir / workload_.data_file)) {
    made.bytes = read_file(dir / workload_.data_file);
    made.check = run_dromel(run_in, "", {.binary = kDromelDump, .args = {"--check", "DROMEL.DAT"}});
  }
  made.next = run_dromel(run_in, "", {.args = {"-aq", "EMPTY.TXT"}});
  if (fs::exists(dir / workload_.data_file)) made.next_bytes = read_file(dir / workload_.data_file);
  made.next_tree = tree(dir);
  return made;
}

// A folder's names but for DROMEL.BAK, which a state with a backup may hold
// or not (the check above says which it may).
std::vector<std::string> Sweep::without_backup(std::vector<std::string> names) const {
  if (workload_.backup) std::erase(names, backup_path_);
  return names;
}

std::pair<std::string, std::string> Sweep::check(const CrashState& state) const {
  Scratch dir;
  build(dir.path(), state);
  const fs::path data = dir / workload_.data_file;
  const bool exists = fs::exists(data);
  const std::string bytes = exists ? read_file(data) : "";
  // Which file it is: the old, the new, or none where there was none.
  const Reference* is = nullptr;
  if (exists && bytes == new_->bytes) {
    is = &*new_;
    if (fs::status(data).permissions() != static_cast<fs::perms>(new_mode_)) {
      return {"the new file without its mode", ""};
    }
  } else if (had_data_file_ ? exists && bytes == old_->bytes : !exists || (bytes.empty() && lock_made_)) {
    // (A first run that makes an empty DROMEL.DAT to lock it may leave
    // that behind after a power cut before the new file is in place: the
    // one trace allowed, where the journal shows the run made it.)
    is = &*old_;
    if (state.after_success) return {"the new records gone after the run said it succeeded", ""};
  } else if (!exists) {
    return {"no DROMEL.DAT where there was one", ""};
  } else if (bytes.empty()) {
    return {"an empty DROMEL.DAT", ""};
  } else if (bytes.size() < new_->bytes.size()) {
    return {"a short DROMEL.DAT", std::to_string(bytes.size()) + " bytes"};
  } else {
    return {"a DROMEL.DAT neither old nor new", std::to_string(bytes.size()) + " bytes"};
  }
  if (workload_.backup) {
    // DROMEL.BAK is the one before or the replaced file, whole; the
    // replaced file once the run has said it succeeded.
    const fs::path backup = dir / backup_path_;
    if (fs::exists(backup)) {
      const std::string kept = read_file(backup);
      const bool before = old_backup_ && kept == *old_backup_;
      const bool replaced = had_data_file_ && kept == old_->bytes;
      if (!before && !replaced) return {"a DROMEL.BAK neither the one before nor the replaced file", ""};
      if (state.after_success && had_data_file_ && !replaced) {
        return {"no backup of the replaced file after the run said it succeeded", ""};
      }
    } else if (old_backup_) {
      return {"no DROMEL.BAK where there was one", ""};
    } else if (state.after_success && had_data_file_) {
      return {"no backup of the replaced file after the run said it succeeded", ""};
    }
  }
  const fs::path run_in = dir / workload_.run_folder;
  if (exists && !bytes.empty()) {
    const RunResult dump = run_dromel(run_in, "", {.binary = kDromelDump, .args = {"--check", "DROMEL.DAT"}});
    if (dump.status != is->check.status || dump.out != is->check.out) {
      return {"dromel-dump --check says otherwise", shown(dump.out + dump.err)};
    }
  }
  const RunResult next = run_dromel(run_in, "", {.args = {"-aq", "EMPTY.TXT"}});
  if (next.status != is->next.status || next.err != is->next.err) {
    return {"the next run fails", std::to_string(next.status) + " " + shown(next.err)};
  }
  if (!fs::exists(data) || read_file(data) != is->next_bytes) {
    return {"the next run gives other records", ""};
  }
  if (without_backup(tree(dir.path())) != without_backup(is->next_tree)) {
    std::string names;
    for (const std::string& name : tree(dir.path())) names += " " + name;
    return {"the next run leaves the folder otherwise", names};
  }
  return {"", exists && bytes.empty() && !had_data_file_ ? kLockLeft : ""};
}

void Sweep::submit(CrashState state) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < 64; });
  queue_.push_back(std::move(state));
  changed_.notify_all();
}

void Sweep::worker() {
  for (;;) {
    CrashState state;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      state = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
    }
    std::pair<std::string, std::string> defect;
    try {
      defect = check(state);
    } catch (const std::exception& error) {
      std::string names;
      for (const auto& [name, file] : state.files) names += " " + name;
      for (const auto& name : dirs_) names += " dir:" + name;
      for (const auto& [name, target] : symlinks_) names += " link:" + name;
      defect = {"the check failed", error.what() + names};
    }
    const std::lock_guard lock(mutex_);
    ++tally_.checked;
    if (defect.first.empty()) {
      if (defect.second == kLockLeft) ++tally_.lock_left;
      continue;
    }
    ++tally_.broken[defect.first];
    if (tally_.examples.size() < 5) {
      tally_.examples.push_back("after call " + std::to_string(state.prefix) + ", " + state.how + ": " +
                                defect.first + (defect.second.empty() ? "" : " (" + defect.second + ")"));
    }
  }
}

void Sweep::generate(const Model& model, std::size_t prefix, bool after_success, std::size_t& built_here) {
  const std::size_t changes = model.unsynced.size();
  std::vector<std::vector<bool>> subsets;
  if (changes <= kAllSubsetsUpTo) {
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << changes); ++mask) {
      std::vector<bool> taken(changes);
      for (std::size_t i = 0; i < changes; ++i) taken[i] = (mask >> i) & 1;
      subsets.push_back(std::move(taken));
    }
  } else {
    std::mt19937_64 random(prefix);
    for (std::size_t made = 0; made <= changes; ++made) {
      std::vector<bool> taken(changes);
      for (std::size_t i = 0; i < made; ++i) taken[i] = true;
      subsets.push_back(std::move(taken));
    }
    for (std::size_t i = 0; i < kSampledSubsets; ++i) {
      std::vector<bool> taken(changes);
      for (std::size_t c = 0; c < changes; ++c) taken[c] = random() % 2;
      subsets.push_back(std::move(taken));
    }
  }
  bool sampled = false;
  for (std::size_t subset = 0; subset < subsets.size(); ++subset) {
    std::map<std::string, int> names = model.durable_names;
    std::string how = "changes";
    for (std::size_t i = 0; i < changes; ++i) {
      if (!subsets[subset][i]) continue;
      how += " " + std::to_string(i + 1);
      for (const auto& [path, file_index] : model.unsynced[i].names) {
        if (file_index < 0) {
          names.erase(path);
        } else {
          names[path] = file_index;
        }
      }
    }
    if (how == "changes") how = "no change";
    how += " of " + std::to_string(changes) + " unsynced";
    // The versions of the file DROMEL.DAT names, where its writes or mode
    // are unsynced. Any other file the run wrote is only ever removed by
    // name, never read, so that one version of it stands for all.
    const auto data_file = names.find(data_path_);
    const int varying = data_file == names.end() ? -1 : data_file->second;
    const bool varies = varying >= 0 && (!model.files[varying].writes.empty() ||
                                         model.files[varying].mode != model.files[varying].durable_mode);
    const std::size_t versions = varies ? samples_ : 1;
    sampled = sampled || varies;
    for (std::size_t version = 0; version < versions; ++version) {
      CrashState state;
      state.prefix = prefix;
      state.after_success = after_success;
      state.how = how + (varies ? ", version " + std::to_string(version) : "");
      std::string key;
      for (const auto& [path, file_index] : names) {
        std::mt19937_64 random(prefix * 1000003 + subset * 1009 + version * 31 +
                               static_cast<std::size_t>(file_index));
        StateFile file = file_version(model.files[file_index], file_index == varying ? version : 0, random);
        file.model = file_index;
        file.hash = file.pristine.empty() ? fnv1a(*file.bytes) : fnv1a(file.pristine.string());
        key += path + '\0' + std::to_string(file.hash) + '\0' + std::to_string(file.mode) + '\n';
        state.files[path] = std::move(file);
      }
      ++built_here;
      key += after_success ? "after success" : "";
      if (!seen_.insert(key).second) continue;
      ++tally_.distinct;
      submit(std::move(state));
    }
  }
  if (sampled) ++tally_.sampled_prefixes;
}

Tally Sweep::run() {
  workload_.prepare(before_.path());
  // The run is recorded in a copy, so that the folder before it stays.
  Scratch recorded;
  root_ = fs::canonical(recorded.path());
  fs::copy(before_.path(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  Model model;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    const std::string name = entry.path().lexically_relative(root_).string();
    if (entry.is_symlink()) {
      symlinks_.emplace_back(name, fs::read_symlink(entry.path()).string());
    } else if (entry.is_directory()) {
      dirs_.push_back(name);
    } else {
      struct stat status;
      if (::stat(entry.path().c_str(), &status) != 0) throw std::runtime_error("cannot stat " + name);
      ModelFile file;
      file.pristine = before_ / name;
      file.durable_mode = file.mode = status.st_mode & 07777;
      model.files.push_back(std::move(file));
      const int index = static_cast<int>(model.files.size() - 1);
      model.by_id[std::to_string(status.st_ino)] = index;
      model.durable_names[name] = model.run_names[name] = index;
    }
  }
  had_data_file_ = fs::exists(root_ / workload_.data_file);
  if (fs::exists(root_ / backup_path_)) old_backup_ = read_file(root_ / backup_path_);

  Scratch notes;
  const fs::path journal_path = notes / "journal";
  std::string skip;
  for (const std::string& point : workload_.skip) skip += (skip.empty() ? "" : ",") + point;
  std::vector<std::string> env = {"DROMEL_JOURNAL=" + journal_path.string(), "DROMEL_SKIP=" + skip};
  std::vector<Entry> entries;
  // Without unnamed files: the open that would make one fails as such a
  // file system fails it (EOPNOTSUPP), and the run falls back on a name.
  // Which open that is, a run that fails an earlier one tells.
  for (int open = workload_.no_unnamed_files ? 1 : 0; open < 20; ++open) {
    if (open > 0) {
      fs::remove_all(root_);
      fs::copy(before_.path(), root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      env.push_back("DROMEL_FAULT=open:" + std::to_string(open) + ":" + std::to_string(EOPNOTSUPP));
    }
    RunOptions options = {.binary = kDromelFaulty, .args = workload_.args, .env = env};
    if (windows_) {
      options.binary = windows_->wine.c_str();
      options.args.insert(options.args.begin(), windows_->tool);
    }
    const RunResult recording = run_dromel(root_ / workload_.run_folder, "", options);
    if (open > 0) env.pop_back();
    if (open > 0 && recording.status != 0) continue;
    if (recording.status != 0) throw std::runtime_error("the recorded run failed: " + recording.err);
    entries = read_journal(journal_path);
    if (open == 0 || std::none_of(entries.begin(), entries.end(),
                                  [](const Entry& e) { return e.kind == "create_unnamed"; })) {
      break;
    }
  }
  if (workload_.no_unnamed_files && std::none_of(entries.begin(), entries.end(), [](const Entry& e) {
        return e.kind == "create" && e.fields.back().find("~new~") != std::string::npos;
      })) {
    throw std::runtime_error("no run made its new file under a name");
  }
  const std::string data = read_file(journal_path.string() + ".data");
  lock_made_ = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    if (e.kind != "create" || e.fields.size() != 3) return false;
    std::string made = e.fields[2];
    std::replace(made.begin(), made.end(), '\\', '/');
    return fs::path(made).filename() == fs::path(workload_.data_file).filename();
  });

  // What the new file is and what follows it, from a copy of the folder
  // the run left; what follows the old file, from a copy of the one before.
  {
    Scratch after;
    fs::copy(root_, after.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    new_ = reference(after.path());
    new_mode_ = static_cast<unsigned>(fs::status(after / workload_.data_file).permissions());
    Scratch without;
    fs::copy(before_.path(), without.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    old_ = reference(without.path());
  }
  if (new_->next.status != 0 || old_->next.status != 0) {
    throw std::runtime_error("a reference run failed: " + new_->next.err + old_->next.err);
  }

  std::vector<std::thread> workers;
  for (unsigned i = 0; i < usable_cpus(); ++i) workers.emplace_back([this] { worker(); });
  const std::string root_text = root_.string();
  auto relative = [&](const std::string& named) {
    // Wine shows the Linux side's root as the drive Z:.
    std::string path = named;
    if (windows_ && (path.starts_with("Z:\\") || path.starts_with("z:\\"))) {
      path.erase(0, 2);
      std::replace(path.begin(), path.end(), '\\', '/');
    }
    if (path == root_text) return std::string();
    if (!path.starts_with(root_text + "/")) {
      model.trouble = "a path outside the folder: " + path;
      return path;
    }
    return path.substr(root_text.size() + 1);
  };
  // Prefix 0: the folder as it was; prefix N: after the Nth call.
  for (std::size_t prefix = 0;; ++prefix) {
    const bool last = prefix == entries.size();
    std::size_t built_here = 0;
    generate(model, prefix, last, built_here);
    {
      const std::lock_guard lock(mutex_);
      tally_.built += built_here;
      tally_.most_at_a_prefix = std::max(tally_.most_at_a_prefix, built_here);
      ++tally_.prefixes;
    }
    if (last) break;
    model.follow(entries[prefix], data, relative);
    if (!model.trouble.empty()) {
      const std::lock_guard lock(mutex_);
      ++tally_.broken["a journal the model cannot follow"];
      tally_.examples.push_back(entries[prefix].line + ": " + model.trouble);
      break;
    }
  }
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  for (std::thread& helper : workers) helper.join();
  return tally_;
}

void report(const Workload& workload, const Tally& tally) {
  std::cout << workload.name << ": " << tally.prefixes << " journal prefixes, " << tally.built
            << " crash states built (at most " << tally.most_at_a_prefix << " after one call), "
            << tally.distinct << " distinct, " << tally.checked << " checked, " << tally.broken_total()
            << " broken";
  if (tally.sampled_prefixes > 0) {
    std::cout << "; at " << tally.sampled_prefixes
              << " prefixes DROMEL.DAT may name a file with unsynced writes, " << content_samples()
              << " versions of it in each state";
  }
  if (tally.lock_left > 0) {
    std::cout << "; " << tally.lock_left << " leave the empty DROMEL.DAT the run made to lock it";
  }
  std::cout << "\n";
  for (const auto& [kind, count] : tally.broken)
    std::cout << "  " << count << " states with " << kind << "\n";
  for (const std::string& example : tally.examples) std::cout << "  e.g. " << example << "\n";
}

// Each workload a test case of its own, so that they are checked at once.
class NoStateOfTheRun : public testing::TestWithParam<std::size_t> {};

std::string workload_name(const testing::TestParamInfo<std::size_t>& info) {
  std::string name = workloads()[info.param].name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

TEST_P(NoStateOfTheRun, LosesData) {
  const std::vector<Workload> all = workloads();
  const Workload& workload = all[GetParam()];
  const Tally tally = Sweep(workload).run();
  report(workload, tally);
  EXPECT_EQ(tally.broken_total(), 0u);
  EXPECT_EQ(tally.checked, tally.distinct);
  EXPECT_GT(tally.prefixes, 5u);
}

INSTANTIATE_TEST_SUITE_P(PowerCut, NoStateOfTheRun, testing::Range<std::size_t>(0, workloads().size()),
                         workload_name);

// The same of the Windows build's runs under wine, its journal taken by the
// same model (NTFS's guarantees are stronger than it), the states checked by
// the Linux build's tools, which read and write the same files.
TEST(PowerCut, NoStateOfAnyWindowsRunLosesData) {
  const std::optional<WindowsTool> windows = windows_tool();
  if (!windows) GTEST_SKIP() << "run by the Windows tests, which name the Windows build and wine";
  for (const Workload& workload : workloads()) {
    if (workload.posix_only) continue;
    SCOPED_TRACE(workload.name);
    const Tally tally = Sweep(workload, windows).run();
    std::cout << "Windows, ";
    report(workload, tally);
    EXPECT_EQ(tally.broken_total(), 0u);
    EXPECT_EQ(tally.checked, tally.distinct);
    EXPECT_GT(tally.prefixes, 4u);
  }
}

// The sweep finds what a protocol without a sync loses: without the new
// file's sync, DROMEL.DAT short, empty or torn; without the folder's, the
// new records gone after the run said it succeeded.
TEST(PowerCut, TheSweepFindsWhatAMissingSyncLoses) {
  const struct {
    const char* point;
    std::vector<std::string> kinds;
  } cases[] = {
      {"sync", {"an empty DROMEL.DAT", "a short DROMEL.DAT"}},
      {"folder_sync", {"the new records gone after the run said it succeeded"}},
  };
  const std::optional<WindowsTool> windows = windows_tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    Workload workload = workloads().front();
    workload.skip = {c.point};
    // Under the Windows tests, the Windows build's protocol: its move
    // written through stands for the folder's sync.
    const Tally tally = Sweep(workload, windows).run();
    std::cout << (windows ? "Windows, without " : "without ") << c.point << ": ";
    report(workload, tally);
    for (const std::string& kind : c.kinds) {
      EXPECT_GT(tally.broken.count(kind) ? tally.broken.at(kind) : 0, 0u) << kind;
    }
  }
}

}  // namespace
}  // namespace dromel_test
