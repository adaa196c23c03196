// second_run DATA_FILE [die]: a run of its own on DATA_FILE, for the tests of
// the lock between runs (a process holds one data file at a time). Says
// "waiting" on standard output where it waits for another run, "locked" once
// it holds the lock, and ends, letting it go; with "die" it ends holding it,
// as a killed run does, with status 9.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "os/data_file.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  os::DataFile data;
  os::OpenStep step;
  const os::Error error = os::open_data_file(
      argv[1], data,
      [] {
        std::fputs("waiting\n", stdout);
        std::fflush(stdout);
      },
      step);
  if (error != 0) return 1;
  std::fputs("locked\n", stdout);
  std::fflush(stdout);
  if (argc == 3 && std::strcmp(argv[2], "die") == 0) TerminateProcess(GetCurrentProcess(), 9);
  return 0;
}
