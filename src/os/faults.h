// The layer's fault points: the calls that can lose or spoil data, each of
// which the test build can make fail, leave out or note in a journal. The
// tool links os/faults_none.cc, which never does; the test build links
// os/faults_env.cc, which does as the environment says. What a failure is,
// `Error`, is here too, as every fault point returns one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace os {

// 0 for success; anything else is a failure that os::reason (os/file.h) puts in
// words. On POSIX these are errno values, on Windows the system's error
// codes; nothing above the layer looks inside one.
using Error = int;

// The calls a test can make fail.
enum class FaultPoint {
  open,         // opening or creating a file
  read,         // reading a file, or mapping it to be read
  write,        // writing a file
  sync,         // making a file's contents durable
  folder_sync,  // making a folder's entries durable
  rename,       // putting a file in another's place
  link,         // giving a file a second name
  unlink,       // removing a name
  lock,         // locking a file against other runs
  chmod,        // giving a file its permission bits
  chown,        // giving a file its owner and group
  allocate,     // taking memory for records
};

// Every fault point with the name DROMEL_FAULT gives it.
inline constexpr std::pair<FaultPoint, std::string_view> kFaultPoints[] = {
    {FaultPoint::open, "open"},
    {FaultPoint::read, "read"},
    {FaultPoint::write, "write"},
    {FaultPoint::sync, "sync"},
    {FaultPoint::folder_sync, "folder_sync"},
    {FaultPoint::rename, "rename"},
    {FaultPoint::link, "link"},
    {FaultPoint::unlink, "unlink"},
    {FaultPoint::lock, "lock"},
    {FaultPoint::chmod, "chmod"},
    {FaultPoint::chown, "chown"},
    {FaultPoint::allocate, "allocate"},
};

// Returns 0, or the failure that the next call at `point` must report. The
// tool links a version that never fails; the test build links one that
// fails the call chosen in the environment.
Error injected_fault(FaultPoint point);

// The test build's other two switches. A call at a point named in
// DROMEL_SKIP (POINT[,POINT...]) is left out and reported as done, so that a
// test can show what a protocol without it would lose. When DROMEL_JOURNAL
// names a file, every call that changes the disk is written there, one line
// each, in the order made, and the bytes written go to the file of the same
// name with ".data" after it, so that a test can build every state a power
// cut may leave. The tool never skips and keeps no journal.
bool skipped(FaultPoint point);
bool journal_kept();
// One entry: fields separated by tabs, a path last (or the two paths last),
// made absolute here. The entries are
//   create ID MODE PATH       a file made under PATH, with MODE (octal)
//   create_unnamed ID MODE FOLDER  a file made without a name in FOLDER
//   write ID OFFSET LENGTH AT  bytes written; AT is where they are in .data
//   truncate ID LENGTH
//   sync ID                   the file's contents and attributes are durable
//   chmod ID MODE  /  chown ID OWNER GROUP
//   link ID PATH              an open file given the name PATH
//   link_name FROM TO         a second name for the file named FROM
//   rename FROM TO
//   unlink PATH
//   folder_sync FOLDER        the folder's entries are durable
// where ID is the file's number within its file system.
// `head` is the kind and the numbers, tab-separated.
void journal(const std::string& head, std::string_view path = {}, std::string_view second_path = {});
// A write's entry and its bytes.
void journal_write(std::uint64_t id, std::uint64_t offset, std::span<const std::byte> bytes);

}  // namespace os
