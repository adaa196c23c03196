// The Windows layer's one process-wide object: what a stop needs to end a
// run, and so everything the process knows of its run's data file. A stop
// comes on a thread of its own (a console event) or in the middle of a read
// of the data file's mapping (an exception handler), so this holds fixed
// buffers, handles and flags only: the buffers are filled before the flag or
// handle that makes them count, and each flag is set before its file exists
// and cleared once the file is gone or in place. Only os/windows/*.cc
// include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "os/windows/windows.h"

namespace os {

struct RunState {
  // The stops (process.cc). A console event comes on its own thread while
  // the run's thread goes on; `stop_lock` keeps it from acting while the run
  // is in a step that must not be cut in two, and is recursive, so that a
  // step held inside another cannot stop its own thread.
  std::atomic<StopHandler> stop{nullptr};
  std::atomic<bool> stopping{false};  // a console event is being handled
  std::recursive_mutex stop_lock;
  void (*mapping_fault)(bool shortened) = nullptr;
  // The file last mapped, by a handle of its own, and the length mapped, for
  // the handler of a fault in reading it (file.cc).
  std::atomic<HANDLE> mapped{nullptr};
  std::atomic<std::uint64_t> mapped_length{0};

  // The data file of this process's one run, by name (data_file.cc).
  wchar_t data_file[4096] = {};  // its path as the system resolves it
  wchar_t folder[4096] = {};     // its folder, where the new file is made
  wchar_t name[4096] = {};       // its name in that folder
  wchar_t pending[4096] = {};    // the new file's name until it takes the data file's
  wchar_t previous[4096] = {};   // the old file's second name, where a backup is kept, until that is done
  wchar_t backup[4096] = {};     // the backup's name
  wchar_t backup_kept[4096] = {};  // the backup before it's second name until the new one is in place
  std::atomic<bool> open{false};          // a DataFile holds the above
  std::atomic<bool> pending_made{false};  // the new file exists under `pending`
  std::atomic<bool> previous_made{false}, backup_kept_made{false};  // those names exist
  std::atomic<bool> created{false};       // the data file was made empty, for the lock
  std::atomic<bool> replaced{false};      // the new file is in place
  // The named mutex that is the lock between runs, held while not null.
  std::atomic<HANDLE> lock{nullptr};
};

inline RunState run_state;

}  // namespace os
