// The OS layer's data file and the new file that replaces it: the lock
// between runs, the new file written beside the data file and put in its
// place, the names of a run's files, and the way back. Only dromel links
// this part; dromel-dump, which only reads, cannot call it. See os/file.h
// for the layer as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "os/file.h"

namespace os {

// The data file and the new file that replaces it. A run locks the data
// file against other runs, reads it, writes the new contents beside it, and
// puts them in its place in one step only once they are complete and on
// disk, so that the data file is at every moment the old file or the new.

// Makes what was written to `file` durable. Here rather than with the other
// file calls because only the writing of the data file needs it.
Error sync(const File& file);

// What a new file keeps of the file it replaces, in the system's own terms.
// Only the layer reads it.
#if defined(_WIN32)
struct KeptAttributes {
  std::uint32_t attributes = 0;  // hidden, system, archive, not indexed
};
#else
struct KeptAttributes {
  std::uint32_t mode = 0, owner = 0, group = 0;  // the permission bits, owner and group
};
#endif

// The steps of opening the data file, for a message to name the one that
// failed: opening its folder, opening the file, locking it; or the file is
// one no run may replace (not a regular file, a link to nothing), which the
// reason says alone.
enum class OpenStep { folder, open, lock, refused };

// The data file of this process's run, locked and open to be read. A
// process has one at a time: where it is and the lock between runs are held
// in the layer's process-wide state (os/posix/run_state.h,
// os/windows/run_state.h), where a stop reaches them from a signal handler,
// so open_data_file refuses a second while one is open, and one is neither
// copied nor moved. The run reads its records through `file` and `mapping`;
// what a new file keeps of it is the layer's own. Released when it goes.
class DataFile {
 public:
  DataFile() = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile();

  File file;
  MappedFile mapping;  // its records, once mapped
  FileInfo info;
  // Whether this run made it, empty, only to lock it.
  bool created() const { return created_; }

 private:
  friend Error open_data_file(const char*, DataFile&, const std::function<void()>&, OpenStep&);
  friend void release(DataFile&);
  friend class NewFile;
  KeptAttributes kept_;
  bool created_ = false;
  bool open_ = false;  // this one holds the process's data file
};

// Opens the data file `name` to be read, creating it empty where there is
// none, and locks it against other runs, waiting for a run that holds the
// lock (`on_wait` is called once before it waits). A symbolic link is
// followed; one that names no file is refused. A data file this process may
// not write is refused, as an open for writing would refuse it, and so is a
// second data file while this process holds one. On failure `step` is the
// step that failed.
Error open_data_file(const char* name, DataFile& data, const std::function<void()>& on_wait, OpenStep& step);
// Lets other runs at the data file: unmaps and closes it, and gives up the lock.
void release(DataFile& data);

// The names a run gives the files it makes beside the data file: the new
// file until it takes the data file's place, the old file until that is on
// disk, and the backup before the run's backup until that is on disk. A name is the data file's name, a marker of which it is, the
// process number, "~" and 16 random hexadecimal digits, a form no person
// would choose; one run gives the same tail to both.
enum class RunFileName { pending, previous, backup };
std::string run_file_name(std::string_view data_file, RunFileName which);
// Whether `name`, a name in the data file's folder, has exactly that form
// for the data file named `data_name` there. Only the run holding the lock
// makes such files, so any found by a run that holds it were left by a run
// that was killed, unless a run reaches the folder by a way that the lock
// does not reach (see remove_leftovers).
bool is_leftover_name(std::string_view name, std::string_view data_name);
// The tail of a leftover `name` (of that form) beside the data file
// `data_name`, which names the run that gave it ("PROCESS~RANDOM"); empty
// for a name of another form.
std::string_view leftover_tail(std::string_view name, std::string_view data_name);
// The name of the backup beside the data file `data_name` (a name in its
// folder), which a run asked for it keeps the replaced file as: its last
// extension replaced by BAK (DROMEL.DAT: DROMEL.BAK), bak where the
// extension was lower case; one that is BAK already, or no extension,
// gains one. The one place that derives it.
std::string backup_name(std::string_view data_name);
// Whether the file at `path`, a symbolic link followed, is one of `files`.
bool names_one_of(const std::string& path, std::span<const FileId> files);
// Removes every name in the data file's folder that is_leftover_name
// accepts, but for the names of the files in `kept`: the run's own lists,
// which a name of that form does not make a killed run's; and but for the
// files of a run that is still at work, through a view of the folder whose
// lock this run does not see (a FUSE view, such as bindfs): a file that
// run holds a lock on, or whose run says it is alive (see the POSIX
// layer's run_present).
// REQUIRES: `data` is open and locked by open_data_file.
void remove_leftovers(const DataFile& data, std::span<const FileId> kept);

// The steps of putting a new file in place, for a message to name the one
// that failed. `check`: the data file is no longer the file the run read
// (another program put a file in its place, or wrote to it), and is kept as
// it is; the failure says which.
enum class CommitStep { owner, mode, sync, name, check, replace, backup, folder_sync };

// The new contents of a data file, made beside it.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Removes the new file unless it is in place.
  ~NewFile();

  // Makes the new file in the data file's folder: without a name where the
  // system can, so that it vanishes by itself if the run is killed, and
  // elsewhere under its pending name (see run_file_name) until it is in
  // place. The old file has its previous name beside its own while it is
  // being replaced, where the system needs one.
  // With `backup`, the commit keeps the file it replaces as the backup
  // beside it (see backup_name), in the same step.
  // REQUIRES: `data` is open and locked by open_data_file.
  Error create(const DataFile& data, bool backup = false);
  Error write(std::span<const std::byte> bytes);
  // Gives the new file the data file's owner and permission bits, makes it
  // durable, and puts it in the data file's place in one step, durably. The
  // data file's mapping and handle are closed first, so that no record of
  // the old file may be read after this call. Where asked for, the old file
  // takes the backup's name, replacing the backup before it, once the new
  // file has the data file's: a power cut leaves the data file old or new,
  // and the backup the one before or the old file, each whole. A first run
  // (no data file, or only the empty one made for the lock) keeps none. On
  // failure `step` is the step that failed, and the data file and the
  // backup are as they were.
  Error commit(DataFile& data, CommitStep& step);

 private:
  File file_;
  bool committed_ = false;
  bool backup_ = false;  // the old file is kept as the backup
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t started_ = 0;  // bytes whose writing back has been started
};

// The one way back for a run that fails or is stopped before its new data
// file is in place: removes the new file, the old file's second name, and a
// data file made only to be locked, so that the folder is as the run found
// it. False, and nothing undone, once the new data file is in place. Safe
// in a handler.
bool abandon_run();

}  // namespace os
