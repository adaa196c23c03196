// The OS layer's console, process and command line: the standard streams,
// the stops of a run (signals, a mapping that faults), the processors, and
// the names the command line's arguments stand for. See os/file.h for the
// layer as a whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"

namespace os {

// The console: the three standard streams.
enum class Stream { input, output, error };
NativeHandle standard_stream(Stream stream);
// What `file_info` tells of an open file, of a standard stream.
Error stream_info(Stream stream, FileInfo& info);
Error console_read(NativeHandle stream, std::span<char> buffer, std::size_t& got);
// Writes all of `bytes`. As text, lines end the way the system's console
// programs end them (on Windows each line feed becomes CR LF); otherwise the
// bytes go as they are. Never a fault point: the console's failures do not
// touch the data file, and the tool carries on without it.
Error console_write(NativeHandle stream, std::string_view bytes, bool as_text = true);
bool is_terminal(NativeHandle stream);
// Clears a terminal's screen and puts the cursor at its top.
void clear_screen(NativeHandle stream);

// The process. `prepare_process` is the first thing each tool does: the
// three standard streams open (on the null device where one is closed, so
// that no file the tool opens takes its place and receives what is meant for
// the console; a closed standard input still reads as a failure), and a
// closed pipe reported as a failed write instead of ending the process.
Error prepare_process();
// Handlers run in the middle of anything, so they may only call the
// functions marked "safe in a handler".
using StopHandler = void (*)(int status);
// Calls `handler` with the status a stopped run reports (128 plus the
// signal's number on POSIX) when the user or the system stops the run.
void on_stop(StopHandler handler);
// Calls `handler` when reading a mapping faults: with `shortened` true where
// the file mapped is now shorter than its mapping, false where its bytes
// could not be read (a disk or a network share that failed).
void on_mapping_fault(void (*handler)(bool shortened));
// Safe in a handler.
[[noreturn]] void exit_now(int status);
// Waits for another thread to end the process. Safe in a handler.
[[noreturn]] void wait_for_end();
void write_error_now(std::string_view text);

// Holds back what stops a run (see `on_stop`) while it lives, so that a step
// that must not be cut in two runs whole; a stop that comes meanwhile is
// handled when it goes. Threads started while it lives keep the stops held
// back for good, so that a stop reaches the thread that started them. Not
// nested.
class HeldStopSignals {
 public:
  HeldStopSignals();
  ~HeldStopSignals();
  HeldStopSignals(const HeldStopSignals&) = delete;
  HeldStopSignals& operator=(const HeldStopSignals&) = delete;
};

// The command line. A POSIX shell expands wildcards in the arguments
// itself; Windows shells leave them to the program.

// The names a list argument stands for: on Windows, a `*` or `?` in its
// last part is matched against the names in its folder (one case, hidden
// and system files left out, in the file system's order of names), as
// Windows console programs do, and an argument that matches nothing is kept
// as it is, to be reported as a missing list is. Elsewhere the argument
// itself.
std::vector<std::string> list_names(const std::string& argument);

// The system's own word for asking a program for its help, besides --help:
// "/?" on Windows; empty elsewhere, where "/?" names a file.
std::string_view help_word();

// What the help calls the screen a user runs the tools on: "terminal", and
// on Windows, whose users know it by that name, "console".
std::string_view screen_word();

// The code page DOS programs wrote text in on this system's console: the
// console's OEM code page on Windows (437 or 850 mostly); 0 elsewhere,
// where consoles take UTF-8.
unsigned console_code_page();

// How many processors this process may run on; at least 1.
unsigned usable_processors();

std::uint64_t process_id();
// 64 bits from the system's random source, or from the clock if it has none.
std::uint64_t random_bits();

}  // namespace os
