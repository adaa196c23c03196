// The POSIX layer's one process-wide object: what a signal handler needs to
// stop a run, and so everything the process knows of its run's data file.
// A handler runs in the middle of anything and may not allocate, take a
// lock or follow a pointer into the heap, so this holds fixed buffers,
// descriptors and flags only: the buffers are filled and the handlers set
// before the flag or descriptor that makes them count, and each flag is set
// before its file exists and cleared once the file is gone or in place.
// Only os/posix/*.cc include it.
#pragma once

#include <climits>
#include <csignal>
#include <cstddef>

#include "os/posix/posix.h"

namespace os {

struct RunState {
  // The stops, each set before its signals are handled (process.cc).
  StopHandler stop = nullptr;
  void (*mapping_fault)(bool shortened) = nullptr;
  // The file last mapped, by a descriptor of its own, and the length mapped,
  // for the handler of a fault in reading it (file.cc).
  volatile std::sig_atomic_t mapped_fd = -1;
  volatile std::size_t mapped_length = 0;
  // What HeldStopSignals gives back.
  sigset_t signals_before_held{};

  // The data file of this process's one run (data_file.cc). Every step in
  // its folder goes through `folder_fd`, by the names there.
  char data_file[PATH_MAX] = {};      // its path, any symbolic link followed
  char folder[PATH_MAX] = {};         // its folder's path as the run found it, for the journal only
  char name[NAME_MAX + 1] = {};       // its name in its folder
  char pending[NAME_MAX + 1] = {};    // the new file's name there until it takes the data file's
  char previous[NAME_MAX + 1] = {};   // the old file's second name there until the new one is on disk
  char backup[NAME_MAX + 1] = {};     // the backup's name, where one is kept
  char backup_kept[NAME_MAX + 1] = {};  // the backup before it's second name until the new one is on disk
  volatile std::sig_atomic_t folder_fd = -1;  // the folder locked and read, -1 for none
  dev_t created_device = 0;                   // the data file this run made to lock it
  ino_t created_inode = 0;
  volatile std::sig_atomic_t open = 0;  // a DataFile holds the above
  volatile std::sig_atomic_t created = 0, pending_made = 0, previous_made = 0, replaced = 0;
  // The old file is under the pending name, its place and the new file's
  // exchanged, until that is on disk.
  volatile std::sig_atomic_t old_at_pending = 0;
  // The old file is under the backup's name, not yet on disk; the backup
  // before it has its second name.
  volatile std::sig_atomic_t backup_made = 0, backup_kept_made = 0;
  volatile std::sig_atomic_t missing = 0;  // there was no data file when the run locked its folder
  // The descriptors the run's locks are held by, -1 for none: the folder's
  // (`folder_fd`, where its file system locks folders), and the data file's
  // own beside it. Closed when the DataFile is let go; unlocked at once by a
  // stopped run (see abandon_run).
  volatile std::sig_atomic_t folder_lock = -1, file_lock = -1;
  // The lock every view of the folder sees, where there is one (data_file.cc).
  volatile std::sig_atomic_t shared_lock = -1;
};

inline RunState run_state;

}  // namespace os
