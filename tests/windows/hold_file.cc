// hold_file NAME none|read: opens NAME as another program may, sharing
// nothing or only reading, says "held" on standard output, and keeps it open
// until its standard input ends.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: hold_file NAME none|read\n", stderr);
    return 2;
  }
  const std::string name = argv[1];
  const DWORD sharing = std::strcmp(argv[2], "read") == 0 ? FILE_SHARE_READ : 0;
  const HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: %s: error %lu\n", name.c_str(), GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char read_byte;
  DWORD got;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &read_byte, 1, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}
