// The Windows layer's data file: its lock between runs, its replacement by a
// new file written beside it, and the rollback of a run that fails or is
// stopped. dromel-dump, which only reads, links none of it.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cwchar>
#include <random>
#include <vector>

#include "os/data_file.h"
#include "os/process.h"
#include "os/windows/run_state.h"
#include "os/windows/windows.h"

namespace os {

namespace {

// Removes a name, noted in the test build's journal.
bool delete_noted(const wchar_t* path) {
  if (!DeleteFileW(path)) return false;
  if (journal_kept()) journal("unlink", utf8_name(path));
  return true;
}

}  // namespace

Error sync(const File& file) {
  if (const Error fault = injected_fault(FaultPoint::sync)) return fault;
  if (skipped(FaultPoint::sync)) return 0;
  if (!FlushFileBuffers(to_handle(file.native()))) return static_cast<Error>(GetLastError());
  if (journal_kept()) journal("sync\t" + std::to_string(journal_id(to_handle(file.native()))));
  return 0;
}

namespace {

std::wstring full_path(const std::wstring& name) {
  const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (length == 0) return name;
  std::wstring full(length, L'\0');
  full.resize(GetFullPathNameW(name.c_str(), length, full.data(), nullptr));
  return full;
}

// Opens `path` only to ask the system about it: no reading, every sharing.
// A handle even of this kind on the data file keeps a run from replacing
// it, so the data file is opened so only by the run that holds its lock.
HANDLE open_to_ask(const std::wstring& path) {
  return CreateFileW(system_name(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The path by which the system knows the file or folder open as `handle`,
// however it was named: a subst or mapped drive, a junction and a symbolic
// link resolved. Empty when the system cannot say.
std::wstring resolved_path(HANDLE handle) {
  std::wstring resolved(32768, L'\0');
  const DWORD length =
      GetFinalPathNameByHandleW(handle, resolved.data(), static_cast<DWORD>(resolved.size()), VOLUME_NAME_DOS);
  if (length == 0 || length >= resolved.size()) return {};
  resolved.resize(length);
  // "\\?\C:\..." as a plain path, "\\?\UNC\server\..." as "\\server\...".
  if (resolved.starts_with(L"\\\\?\\UNC\\")) return L"\\" + resolved.substr(7);
  if (resolved.starts_with(L"\\\\?\\")) return resolved.substr(4);
  return resolved;
}

std::wstring resolved_path(const std::wstring& path) {
  const HANDLE handle = open_to_ask(path);
  if (handle == INVALID_HANDLE_VALUE) return {};
  std::wstring resolved = resolved_path(handle);
  CloseHandle(handle);
  return resolved;
}

// The data file named by the full path `named` in its folder as the system
// knows the folder, found without opening the file itself: the one path of
// the data file however its folder is reached, unless its own name is a
// link. `named` itself when the folder cannot be opened.
std::wstring path_in_resolved_folder(const std::wstring& named) {
  const std::size_t slash = named.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return named;
  std::wstring folder = resolved_path(named.substr(0, slash + 1));
  if (folder.empty()) return named;
  if (!folder.ends_with(L'\\')) folder += L'\\';
  return folder + named.substr(slash + 1);
}

template <std::size_t size>
bool copy_text(const std::wstring& text, wchar_t (&buffer)[size]) {
  if (text.size() >= std::size(buffer)) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return true;
}

// A data file that cannot be written may not be replaced either: Windows
// refuses both for a read-only file, and under wine as an administrator
// only the attribute says so.
constexpr Error kReadOnlyFile = ERROR_FILE_READ_ONLY;

constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The lock between runs on the data file at `path`, a path as the system
// resolves it: a mutex named after the path in one case, as the file system
// matches names, hashed to a fixed length.
//
// The name is machine-wide (Global\), so that runs of different logon
// sessions, a scheduled task's and the desktop user's, or two users' on a
// shared folder, take turns as well; every user may wait on it and release
// it. Where the system refuses that name (a sandboxed process), the run
// falls back to a name of its own session (Local\), which excludes only the
// runs of that session.
Error open_lock(const std::wstring& path, HANDLE& mutex) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : folded(path)) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  constexpr DWORD kAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;
  // Everyone: waiting on the mutex and releasing it, nothing more.
  SECURITY_DESCRIPTOR descriptor;
  ACL* acl = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  SID_IDENTIFIER_AUTHORITY world_authority = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  alignas(8) std::byte acl_buffer[128];
  if (AllocateAndInitializeSid(&world_authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    acl = reinterpret_cast<ACL*>(acl_buffer);
    if (InitializeAcl(acl, sizeof acl_buffer, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, kAccess, everyone) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
      attributes.lpSecurityDescriptor = &descriptor;
    }
  }
  Error error = 0;
  for (const wchar_t* space : {L"Global", L"Local"}) {
    wchar_t name[64];
    swprintf(name, std::size(name), L"%ls\\dromel-data-file-%016llx", space, static_cast<unsigned long long>(hash));
    mutex = CreateMutexExW(attributes.lpSecurityDescriptor != nullptr ? &attributes : nullptr, name, 0, kAccess);
    if (mutex != nullptr) break;
    error = static_cast<Error>(GetLastError());
  }
  if (everyone != nullptr) FreeSid(everyone);
  return mutex != nullptr ? 0 : error;
}

// Takes the lock of the data file at `path`, waiting for the run that holds
// it; `on_wait` is called before the first wait of the run and then cleared.
Error take_lock(const std::wstring& path, HANDLE& mutex, std::function<void()>& on_wait) {
  if (const Error fault = injected_fault(FaultPoint::lock)) return fault;
  if (const Error error = open_lock(path, mutex)) return error;
  DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_TIMEOUT) {
    if (on_wait) std::exchange(on_wait, nullptr)();
    waited = WaitForSingleObject(mutex, INFINITE);
  }
  // WAIT_ABANDONED: the holder died. The file is whole all the same, the old
  // one or the new, and what it left beside it is cleared by the caller.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const Error error = static_cast<Error>(GetLastError());
    CloseHandle(mutex);
    return error;
  }
  return 0;
}

// Virus scanners, indexers and backups open a file for a moment, sharing
// little or nothing. Opening the data file and replacing it are tried again
// for a second before another program's handle is taken as there to stay.
constexpr int kTries = 20;
constexpr DWORD kPauseMs = 50;

Error open_data_handle(const std::string& path, DWORD disposition, File& file) {
  for (int attempt = 1;; ++attempt) {
    // Backup semantics let a folder be opened, so that it is refused as not
    // a regular file, as on POSIX. Shared for reading and deleting but not
    // for writing: another program that would append to the file while the
    // run reads it (cmd's >>, an old tool that appends records) is refused
    // until the commit closes this handle, rather than have its records
    // dropped by the new file.
    const Error error = open_handle(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, disposition,
                                    FILE_FLAG_BACKUP_SEMANTICS, file);
    if (error != ERROR_SHARING_VIOLATION || attempt == kTries) return error;
    Sleep(kPauseMs);
  }
}

}  // namespace

namespace {

// Gives up the lock between runs.
void release_lock() {
  if (const HANDLE mutex = run_state.lock.exchange(nullptr)) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
}

}  // namespace

// Runs take turns on a data file by a named mutex rather than a lock on the
// file, because any handle open on the file makes its replacement fail; a
// waiting run holds none. The mutex is named after the data file's path as
// the system resolves it, so that every name of one file, through a second
// drive letter (subst, a mapped drive), a junction or a symbolic link, comes
// to the same lock. The system hands it to a waiting run when its holder
// dies.
Error open_data_file(const char* name, DataFile& data, const std::function<void()>& wait_notice, OpenStep& step) {
  RunState& files = run_state;
  step = OpenStep::open;
  // The process's stops know one data file.
  if (files.open) return ERROR_BUSY;
  std::function<void()> on_wait = wait_notice;
  // The lock is named before the data file is opened, after the file's
  // folder as the system resolves it: a handle on the file itself, however
  // brief, could make the replacement of the run that holds the lock fail.
  // Only when the data file's own name is a link does the file, opened under
  // that lock, resolve to another path; the run then takes that path's lock
  // instead and opens the file again under it.
  const std::wstring named = full_path(wide_name(name));
  std::wstring path = path_in_resolved_folder(named);
  File file;
  bool created = false;
  auto fail = [&](Error error) {
    file.reset();
    abandon_run();
    release_lock();
    return error;
  };
  for (int attempt = 1;; ++attempt) {
    release_lock();
    HANDLE mutex = nullptr;
    step = OpenStep::lock;
    if (const Error error = take_lock(path, mutex, on_wait)) return error;
    files.lock = mutex;
    step = OpenStep::open;
    if (!copy_text(system_name(path), files.data_file)) return fail(ERROR_FILENAME_EXCED_RANGE);
    const std::string utf8_path = utf8_name(path);
    created = false;
    Error opened = open_data_handle(utf8_path, OPEN_EXISTING, file);
    if (opened == ERROR_FILE_NOT_FOUND) {
      opened = open_data_handle(utf8_path, CREATE_NEW, file);
      created = opened == 0;
      files.created = created;
    }
    // Made by another program since it was not found, or (under wine) a
    // symbolic link to nothing, which can be neither opened nor made.
    if (opened == ERROR_FILE_EXISTS && attempt < 3) continue;
    if (opened == ERROR_FILE_EXISTS) {
      step = OpenStep::refused;
      opened = kLinkToNothing;
    }
    if (opened != 0) return fail(opened);
    const std::wstring resolved = resolved_path(to_handle(file.native()));
    if (resolved.empty() || folded(resolved) == folded(path)) break;
    file.reset();
    if (created) {
      // A symbolic link to nothing is followed by Windows when the file is
      // made, and the file made where it points. It is refused as on
      // POSIX, and what was made through it removed.
      files.created = false;
      DeleteFileW(system_name(resolved).c_str());
      step = OpenStep::refused;
      return fail(kLinkToNothing);
    }
    // A resolved path resolves to itself, unless the link was changed
    // meanwhile; a link that keeps changing is refused.
    if (attempt == 3) {
      step = OpenStep::refused;
      return fail(kChangedWhileOpened);
    }
    path = resolved;
  }
  BY_HANDLE_FILE_INFORMATION status;
  if (!GetFileInformationByHandle(to_handle(file.native()), &status)) return fail(static_cast<Error>(GetLastError()));
  if (const Error error = file_info(file, data.info)) return fail(error);
  // A folder is refused by the caller as not a regular file.
  if ((status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) && !data.info.folder) return fail(kReadOnlyFile);

  const std::size_t slash = path.find_last_of(L"\\/");
  if (!copy_text(slash == std::wstring::npos ? L"." : path.substr(0, slash), files.folder) ||
      !copy_text(slash == std::wstring::npos ? path : path.substr(slash + 1), files.name)) {
    return fail(ERROR_FILENAME_EXCED_RANGE);
  }
  data.file = std::move(file);
  data.kept_.attributes = static_cast<std::uint32_t>(status.dwFileAttributes & kKeptAttributes);
  data.created_ = created;
  files.replaced = false;
  data.open_ = true;
  files.open = true;
  return 0;
}

void release(DataFile& data) {
  data.mapping.reset();
  data.file.reset();
  if (!data.open_) return;
  release_lock();
  data.open_ = false;
  run_state.open = false;
}

DataFile::~DataFile() { release(*this); }

void remove_leftovers(const DataFile&, std::span<const FileId> kept) {
  const std::wstring folder = run_state.folder;
  const std::wstring data_name = run_state.name;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(system_name(folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    // The file system ignores case, so a leftover may show the data file's
    // name in another case than the data file has it; it is judged with the
    // data file's.
    std::wstring judged = name;
    if (name.size() >= data_name.size() && folded(name.substr(0, data_name.size())) == folded(data_name)) {
      judged = data_name + name.substr(data_name.size());
    }
    if (!is_leftover_name(utf8_name(judged), utf8_name(data_name))) continue;
    if (names_one_of(utf8_name(folder + L"\\" + name), kept)) continue;
    if (injected_fault(FaultPoint::unlink) == 0) delete_noted(system_name(folder + L"\\" + name).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

NewFile::~NewFile() {
  if (committed_) return;
  file_.reset();
  if (run_state.pending_made.exchange(false)) delete_noted(run_state.pending);
}

Error NewFile::create(const DataFile&, bool backup) {
  // The old file needs no second name here: MoveFileExW's write-through
  // replacement is on disk when it returns, and a failure before it leaves
  // the old file in place. It has one where it is kept as the backup.
  RunState& files = run_state;
  const std::string data_file = utf8_name(files.data_file);
  const std::string pending = run_file_name(data_file, RunFileName::pending);
  const std::string folder = utf8_name(files.folder);
  if (!copy_text(system_name(pending), files.pending) ||
      !copy_text(system_name(run_file_name(data_file, RunFileName::previous)), files.previous) ||
      !copy_text(system_name(run_file_name(data_file, RunFileName::backup)), files.backup_kept) ||
      !copy_text(system_name(folder + "\\" + backup_name(utf8_name(files.name))), files.backup)) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  // A first run replaces no file.
  backup_ = backup && !files.created;
  // Shared for deleting, so that a stop that comes on another thread while
  // it is written can remove it; DELETE access to rename it by its handle.
  files.pending_made = true;
  const Error error = open_handle(pending.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, file_);
  if (error != 0) files.pending_made = false;
  return error;
}

Error NewFile::write(std::span<const std::byte> bytes) {
  if (const Error error = write_all(file_, bytes)) return error;
  written_ += bytes.size();
  return 0;
}

namespace {

// Whether another program has `path` open. Replacing a file that is open
// fails, whatever the holder shares, with the same code as a lack of
// permission; an open that shares nothing tells the two apart, as it fails
// for sharing only while another handle reads, writes or deletes the file.
bool held_by_another_program(const wchar_t* path) {
  const HANDLE probe = CreateFileW(path, DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// Windows 10 1809 and later, on NTFS, rename over a file that others have
// open with sharing for deletion, as POSIX does; elsewhere (and under wine)
// the call is refused, and MoveFileExW is what there is.
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2;

bool rename_by_handle(HANDLE file, const std::wstring& to) {
  const std::size_t size = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(size);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  to.copy(rename->FileName, to.size());
  return SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), rename,
                                    static_cast<DWORD>(size)) != 0;
}

// The replacement fails while a virus scanner or a backup has the file
// for a moment: it is tried again as the first open is.
Error replace_by_name(const wchar_t* from, const wchar_t* to) {
  for (int attempt = 1;; ++attempt) {
    // Written through, the move is on disk when the call returns, as a
    // POSIX rename is once its folder is synced; the test build can leave
    // that out as it leaves out the folder's sync there.
    const bool through = !skipped(FaultPoint::folder_sync);
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | (through ? MOVEFILE_WRITE_THROUGH : 0))) {
      if (journal_kept()) {
        const std::string target = utf8_name(to);
        journal("rename", utf8_name(from), target);
        if (through) journal("folder_sync", target.substr(0, target.find_last_of("\\/")));
      }
      return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return static_cast<Error>(error);
    if (attempt == kTries) return held_by_another_program(to) ? ERROR_SHARING_VIOLATION : static_cast<Error>(error);
    Sleep(kPauseMs);
  }
}

}  // namespace

namespace {

// Whether the data file is as the run read it (`read`): another program
// that appended to it since the run's handle was closed, or that had it
// open for writing before the run opened it, wrote records that the new
// file does not hold. Seen by its attributes, through no handle, which
// would keep it from being replaced.
Error check_unchanged(const FileInfo& read) {
  WIN32_FILE_ATTRIBUTE_DATA status;
  if (!GetFileAttributesExW(run_state.data_file, GetFileExInfoStandard, &status)) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? kRemovedMeanwhile : static_cast<Error>(error);
  }
  const std::uint64_t size = (std::uint64_t{status.nFileSizeHigh} << 32) | status.nFileSizeLow;
  const auto modified = static_cast<std::int64_t>(
      (std::uint64_t{status.ftLastWriteTime.dwHighDateTime} << 32) | status.ftLastWriteTime.dwLowDateTime);
  return size == read.size && modified == read.modified ? 0 : kChangedWhileRead;
}

// Gives the old file a second name beside its own, so that it can become the
// backup once the new file is in place: a link where the file system has
// them, and otherwise a copy of its bytes, on disk.
Error name_old_file(RunState& files) {
  files.previous_made = true;
  if (injected_fault(FaultPoint::link) == 0 && CreateHardLinkW(files.previous, files.data_file, nullptr)) {
    if (journal_kept()) journal("link_name", utf8_name(files.data_file), utf8_name(files.previous));
    return 0;
  }
  File old_file, copy;
  Error error = open_handle(utf8_name(files.data_file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, old_file);
  if (error == 0) {
    error = open_handle(utf8_name(files.previous).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, copy);
  }
  if (error != 0) {
    files.previous_made = false;
    return error;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    std::size_t got = 0;
    if (const Error failure = read_some(old_file, buffer, got)) return failure;
    if (got == 0) break;
    if (const Error failure = write_all(copy, std::as_bytes(std::span(buffer.data(), got)))) return failure;
  }
  if (const Error failure = sync(copy)) return failure;
  return 0;
}

// Gives the backup before this run's a second name, where it is there and
// the file system has links, so that a failure can put it back.
void keep_backup_before(RunState& files) {
  if (injected_fault(FaultPoint::link) != 0 || !CreateHardLinkW(files.backup_kept, files.backup, nullptr)) return;
  files.backup_kept_made = true;
  if (journal_kept()) journal("link_name", utf8_name(files.backup), utf8_name(files.backup_kept));
}

}  // namespace

Error NewFile::commit(DataFile& data, CommitStep& step) {
  RunState& files = run_state;
  const HANDLE file = to_handle(file_.native());
  // Nothing of the old file is read from here on, and a handle or a mapping
  // of it would keep it from being replaced. The mapping is given back
  // before the sync, while the disk is still busy with the new file.
  data.mapping.reset();
  data.file.reset();
  step = CommitStep::mode;
  if (const Error fault = injected_fault(FaultPoint::chmod)) return fault;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = data.kept_.attributes != 0 ? data.kept_.attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
    return static_cast<Error>(GetLastError());
  }
  if (journal_kept()) {
    journal("attributes\t" + std::to_string(journal_id(file)) + "\t" + std::to_string(basic.FileAttributes));
  }
  step = CommitStep::sync;
  if (const Error error = sync(file_)) return error;

  // A stop that comes meanwhile waits: it finds the old file in place or the
  // new one, never the step between.
  const HeldStopSignals held;
  step = CommitStep::check;
  if (const Error error = check_unchanged(data.info)) return error;
  if (backup_) {
    step = CommitStep::backup;
    keep_backup_before(files);
    if (const Error error = name_old_file(files)) return error;
  }
  step = CommitStep::replace;
  if (const Error fault = injected_fault(FaultPoint::rename)) return fault;
  if (rename_by_handle(file, files.data_file)) {
    // The new name reaches the disk with the file's own metadata.
    (void)FlushFileBuffers(file);
    if (journal_kept()) {
      journal("rename", utf8_name(files.pending), utf8_name(files.data_file));
      journal("sync\t" + std::to_string(journal_id(file)));
    }
  } else {
    file_.reset();
    if (const Error error = replace_by_name(files.pending, files.data_file)) return error;
  }
  files.pending_made = false;
  if (backup_) {
    // The old file takes the backup's name, written through; where that
    // fails, it goes back in the data file's place.
    step = CommitStep::backup;
    Error error = injected_fault(FaultPoint::rename);
    if (error == 0) error = replace_by_name(files.previous, files.backup);
    if (error != 0) {
      file_.reset();
      if (replace_by_name(files.previous, files.data_file) == 0) {
        files.previous_made = false;
        return error;
      }
    } else {
      files.previous_made = false;
    }
  }
  files.created = false;
  files.replaced = true;
  committed_ = true;
  file_.reset();
  // The next run clears a name that cannot be removed now.
  if (files.backup_kept_made.exchange(false) && injected_fault(FaultPoint::unlink) == 0) {
    delete_noted(files.backup_kept);
  }
  if (files.previous_made.exchange(false) && injected_fault(FaultPoint::unlink) == 0) {
    delete_noted(files.previous);
  }
  return 0;
}

bool abandon_run() {
  RunState& files = run_state;
  if (files.replaced) return false;
  // Each was opened sharing deletion, so it goes even while still open.
  // (The test build's journal is kept only of runs that are not stopped.)
  if (files.pending_made.exchange(false)) delete_noted(files.pending);
  if (files.previous_made.exchange(false)) delete_noted(files.previous);
  if (files.backup_kept_made.exchange(false)) delete_noted(files.backup_kept);
  if (files.created.exchange(false)) {
    WIN32_FILE_ATTRIBUTE_DATA status;
    if (GetFileAttributesExW(files.data_file, GetFileExInfoStandard, &status) && status.nFileSizeHigh == 0 &&
        status.nFileSizeLow == 0) {
      delete_noted(files.data_file);
    }
  }
  return true;
}

}  // namespace os
