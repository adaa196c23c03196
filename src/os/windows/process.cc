// The OS layer on Windows, its console part: the standard streams in the DOS
// text convention, the screen, and the ways a user stops a run (Ctrl-C,
// Ctrl-Break, closing the console window).
#include <algorithm>
#include <atomic>
#include <mutex>

#include "os/windows/run_state.h"
#include "os/windows/windows.h"

namespace os {

namespace {

// Bytes of a UTF-8 sequence cut off at the end of one write to a real
// console, written with the next one.
struct Carry {
  char bytes[4];
  std::size_t size = 0;
};
Carry carried[2];  // output, error

// Where the last UTF-8 sequence of `text` starts if it is incomplete, or
// text.size() if the text ends on a whole character.
std::size_t whole_characters(std::string_view text) {
  std::size_t start = text.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (needed > back) start = text.size() - back;
    break;
  }
  return start;
}

// A real console shows UTF-16, whatever its code page: the tool's UTF-8 is
// converted, so that file names outside ASCII show as typed.
Error write_to_console(HANDLE console, Carry& carry, std::string_view text) {
  std::string whole(carry.bytes, carry.size);
  whole.append(text);
  const std::size_t end = whole_characters(whole);
  carry.size = whole.size() - end;
  std::copy(whole.begin() + static_cast<std::ptrdiff_t>(end), whole.end(), carry.bytes);
  std::wstring wide = wide_name(std::string_view(whole).substr(0, end));
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD n = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 14));
    if (!WriteConsoleW(console, rest.data(), asked, &n, nullptr)) return static_cast<Error>(GetLastError());
    if (n == 0) return ERROR_WRITE_FAULT;
    rest.remove_prefix(n);
  }
  return 0;
}

// What a read of a real console gave beyond the caller's buffer.
std::string console_input_left;

// The run's exit status for each way a user or the system stops it: that of
// SIGINT for Ctrl-C and Ctrl-Break, that of SIGHUP for a console that goes
// away, as on POSIX.
int stop_status(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return 128 + 2;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return 128 + 1;
    default:
      return 0;
  }
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* exception) {
  // The file under a mapping could not be read: shortened, or a network
  // share gone.
  if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_IN_PAGE_ERROR && run_state.mapping_fault != nullptr) {
    LARGE_INTEGER size;
    const HANDLE watched = run_state.mapped.load();
    const bool shortened = watched == nullptr || !GetFileSizeEx(watched, &size) ||
                           static_cast<std::uint64_t>(size.QuadPart) < run_state.mapped_length.load();
    run_state.mapping_fault(shortened);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// Ctrl-C while a console is read ends the read with nothing, and its event
// comes on another thread a moment later: the run waits for it rather than
// take the empty read for the end of its input.
void wait_for_a_stop() {
  for (int waited = 0; waited < 50 && !run_state.stopping; ++waited) Sleep(10);
  if (run_state.stopping) Sleep(INFINITE);  // the stop handler ends the process
}

}  // namespace

void append_dos_text(std::string_view text, std::string& dos) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    dos.append(text, at, line_end - at);
    if (line_end == text.size()) break;
    dos.append("\r\n");
    at = line_end + 1;
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  const int status = stop_status(event);
  const StopHandler handler = run_state.stop.load();
  if (status == 0 || handler == nullptr) return FALSE;
  run_state.stopping = true;
  run_state.stop_lock.lock();
  handler(status);  // ends the process
  return TRUE;
}

// A console event that comes meanwhile waits on its own thread, and is
// handled when the step is done.
// Console events come on a thread of their own, never on the run's helper
// threads, so those need nothing held for them.
HeldStopSignals::HeldStopSignals() { run_state.stop_lock.lock(); }
HeldStopSignals::~HeldStopSignals() { run_state.stop_lock.unlock(); }

NativeHandle standard_stream(Stream stream) {
  const DWORD which = stream == Stream::input    ? STD_INPUT_HANDLE
                      : stream == Stream::output ? STD_OUTPUT_HANDLE
                                                 : STD_ERROR_HANDLE;
  const HANDLE handle = GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE ? kNoHandle : to_native(handle);
}

bool is_terminal(NativeHandle stream) {
  DWORD mode;
  return stream != kNoHandle && GetConsoleMode(to_handle(stream), &mode) != 0;
}

Error console_read(NativeHandle stream, std::span<char> buffer, std::size_t& got) {
  got = 0;
  if (stream == kNoHandle || buffer.empty()) return 0;
  const HANDLE handle = to_handle(stream);
  if (console_input_left.empty() && is_terminal(stream)) {
    // Read as UTF-16 and passed on as UTF-8, so that a name typed outside
    // ASCII names the file whatever the console's code page.
    wchar_t wide[1024];
    DWORD n = 0;
    const bool read = ReadConsoleW(handle, wide, static_cast<DWORD>(std::size(wide) - 1), &n, nullptr);
    const DWORD error = read ? 0 : GetLastError();
    if (n == 0) wait_for_a_stop();
    if (!read) return static_cast<Error>(error);
    // A character in two halves is converted whole.
    if (n > 0 && IS_HIGH_SURROGATE(wide[n - 1])) {
      DWORD more = 0;
      if (ReadConsoleW(handle, wide + n, 1, &more, nullptr)) n += more;
    }
    // Ctrl-Z at the start of a line ends the input, as DOS had it.
    const std::wstring_view typed(wide, n);
    console_input_left = utf8_name(typed.substr(0, typed.find(L'\x1a')));
    if (console_input_left.empty()) return 0;
  }
  if (!console_input_left.empty()) {
    got = std::min(buffer.size(), console_input_left.size());
    std::copy_n(console_input_left.begin(), got, buffer.begin());
    console_input_left.erase(0, got);
    return 0;
  }
  DWORD n = 0;
  if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 20)), &n,
                nullptr)) {
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : static_cast<Error>(error);
  }
  got = n;
  return 0;
}

Error console_write(NativeHandle stream, std::string_view bytes, bool as_text) {
  if (stream == kNoHandle) return ERROR_INVALID_HANDLE;
  std::string dos;
  if (as_text) {
    dos.reserve(bytes.size() + bytes.size() / 16);
    append_dos_text(bytes, dos);
    bytes = dos;
  }
  const HANDLE handle = to_handle(stream);
  if (is_terminal(stream)) {
    Carry& carry = carried[handle == GetStdHandle(STD_ERROR_HANDLE) ? 1 : 0];
    return write_to_console(handle, carry, bytes);
  }
  return write_handle(handle, bytes.data(), bytes.size(), false);
}

void clear_screen(NativeHandle stream) {
  // Only a real console has a screen; a file or pipe gets nothing.
  const HANDLE console = to_handle(stream);
  CONSOLE_SCREEN_BUFFER_INFO screen;
  if (stream == kNoHandle || !GetConsoleScreenBufferInfo(console, &screen)) return;
  const DWORD cells = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwSize.Y);
  DWORD done = 0;
  FillConsoleOutputCharacterW(console, L' ', cells, {0, 0}, &done);
  FillConsoleOutputAttribute(console, screen.wAttributes, cells, {0, 0}, &done);
  SetConsoleCursorPosition(console, {0, 0});
}

Error prepare_process() {
  // A missing floppy or a failing drive is reported as a failed call, not
  // as a dialog box that waits for a user who may not be there.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Handles are not numbered as POSIX descriptors are, so no file the tool
  // opens can take a closed stream's place; a missing stream reads as empty
  // and drops what is written to it. A closed pipe is already a failed write.
  return 0;
}

void on_stop(StopHandler handler) {
  run_state.stop.store(handler);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void on_mapping_fault(void (*handler)(bool shortened)) {
  // Windows refuses to shorten a file that another process has mapped
  // (ERROR_USER_MAPPED_FILE); a file on a share that goes away is the case
  // left, and it shows as an in-page error.
  run_state.mapping_fault = handler;
  AddVectoredExceptionHandler(1, on_exception);
}

void wait_for_end() {
  for (;;) Sleep(INFINITE);
}

void exit_now(int status) {
  // As _exit: nothing flushed, no destructor run.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

void write_error_now(std::string_view text) {
  // A piece at a time through a buffer of its own, as nothing may be
  // allocated here.
  char dos[512];
  while (!text.empty()) {
    const std::string_view piece = text.substr(0, sizeof dos / 2);
    std::size_t size = 0;
    for (const char c : piece) {
      if (c == '\n') dos[size++] = '\r';
      dos[size++] = c;
    }
    DWORD n;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), dos, static_cast<DWORD>(size), &n, nullptr);
    text.remove_prefix(piece.size());
  }
}

}  // namespace os
