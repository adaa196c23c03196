#include "base/out_of_memory.h"

#include <cstdlib>
#include <new>
#include <thread>

#include "base/shown_text.h"

namespace {

// The program's stop, and the line it ends with, made before memory can run
// out: the handler asks for none.
struct Stop {
  OutOfMemoryStop stop = nullptr;
  std::thread::id thread;  // the thread that stops the program
  std::string program;
  std::string plain_line;                     // "PROGRAM: not enough memory\n"
  const std::string* line = &plain_line;      // the line the program ends with
};

Stop& the_stop() {
  static Stop stop;
  return stop;
}

// A message as Console::error writes it.
std::string error_line(std::string_view program, std::string_view what) {
  std::string line;
  append_shown(std::string(program).append(": ").append(what), line);
  line += '\n';
  return line;
}

void on_out_of_memory() {
  const Stop& stop = the_stop();
  if (std::this_thread::get_id() != stop.thread) throw std::bad_alloc();
  stop.stop(*stop.line);
  std::abort();  // a stop that came back
}

}  // namespace

void stop_when_out_of_memory(std::string_view program, OutOfMemoryStop stop) {
  Stop& installed = the_stop();
  installed.stop = stop;
  installed.thread = std::this_thread::get_id();
  installed.program = program;
  installed.plain_line = error_line(program, "not enough memory");
  std::set_new_handler(on_out_of_memory);
}

OutOfMemoryMessage::OutOfMemoryMessage(std::string_view what)
    : line_(error_line(the_stop().program, what)), outer_(the_stop().line) {
  the_stop().line = &line_;
}

OutOfMemoryMessage::~OutOfMemoryMessage() { the_stop().line = outer_; }
