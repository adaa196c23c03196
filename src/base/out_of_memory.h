// Running out of memory stops the program, as a signal stops it: it is no
// failure for the code to carry back and report. Memory that cannot be had,
// in operator new or in a growing HeapArray (os::out_of_memory), calls
// the new handler installed here. On the thread that installed it, the one
// that gives the helper threads their jobs, it calls the program's stop at
// once; on a helper thread it throws std::bad_alloc, which the pool carries
// to the thread that gave the job (ParallelJobs), to stop there. A helper
// thread never ends the program itself.
#pragma once

#include <string>
#include <string_view>

// Undoes what the program has done, writes `message`, a whole line, on
// standard error where it still applies, and ends the program. Never returns.
using OutOfMemoryStop = void (*)(std::string_view message);

// Makes memory that runs out stop the program through `stop`, with the line
// "PROGRAM: not enough memory", or the one the innermost OutOfMemoryMessage
// says. Every other thread of the program that allocates is a helper thread
// of its pool.
void stop_when_out_of_memory(std::string_view program, OutOfMemoryStop stop);

// While it lives, memory that runs out ends the program with "PROGRAM: "
// and `what`, which names what the memory was for ("LIST.TXT: not enough
// memory for its records"), shown as Console::error shows a message. Made
// on the thread that installed the stop, around the work it gives.
class OutOfMemoryMessage {
 public:
  explicit OutOfMemoryMessage(std::string_view what);
  ~OutOfMemoryMessage();
  OutOfMemoryMessage(const OutOfMemoryMessage&) = delete;
  OutOfMemoryMessage& operator=(const OutOfMemoryMessage&) = delete;

 private:
  std::string line_;
  const std::string* outer_;
};
