// hold_file NAME none|read|all|moments: opens NAME as another program may,
// sharing nothing, only reading, or everything (deletion too, as a reader
// such as dromel-dump does), says "held" on standard output, and keeps it
// open until its standard input ends. With "moments" it holds NAME sharing
// nothing for 40 ms of every 60 ms, as a virus scanner that looks at the
// file again and again, until its standard input ends.
// hold_file NAME append|probe: opens NAME to append to it as cmd's >> does
// (sharing reading and writing), and with "append" adds a record of 54
// bytes, with "probe" nothing; says "appended" or "free", or "refused" with
// the error where the open is refused.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

void wait_for_end_of_input() {
  char read_byte;
  DWORD got;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &read_byte, 1, &got, nullptr) && got > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc == 3 ? argv[2] : "";
  if (std::strcmp(mode, "append") == 0 || std::strcmp(mode, "probe") == 0) {
    const HANDLE file = CreateFileA(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::printf("refused %lu\n", GetLastError());
      return 3;
    }
    bool written = true;
    if (std::strcmp(mode, "append") == 0) {
      char record[54];
      std::memset(record, 0, sizeof record);
      std::memcpy(record, "APPENDED", 8);
      DWORD put = 0;
      written = WriteFile(file, record, sizeof record, &put, nullptr) && put == sizeof record;
    }
    CloseHandle(file);
    std::puts(!written ? "not written" : std::strcmp(mode, "append") == 0 ? "appended" : "free");
    return written ? 0 : 1;
  }
  DWORD sharing;
  if (std::strcmp(mode, "none") == 0 || std::strcmp(mode, "moments") == 0) sharing = 0;
  else if (std::strcmp(mode, "read") == 0) sharing = FILE_SHARE_READ;
  else if (std::strcmp(mode, "all") == 0) sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  else {
    std::fputs("usage: hold_file NAME none|read|all|moments|append|probe\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  auto open = [&] {
    return CreateFileA(name.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  const HANDLE file = open();
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: %s: error %lu\n", name.c_str(), GetLastError());
    return 1;
  }
  if (std::strcmp(mode, "moments") != 0) {
    std::puts("held");
    std::fflush(stdout);
    wait_for_end_of_input();
    CloseHandle(file);
    return 0;
  }
  CloseHandle(file);
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    wait_for_end_of_input();
    ended = true;
  });
  std::puts("held");
  std::fflush(stdout);
  // A run that has the file open keeps this open from succeeding; it is
  // tried again at the next moment.
  while (!ended) {
    const HANDLE moment = open();
    Sleep(40);
    if (moment != INVALID_HANDLE_VALUE) CloseHandle(moment);
    Sleep(20);
  }
  watcher.join();
  return 0;
}
