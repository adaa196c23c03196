// Memory that runs out stops the program through the one stop it installs,
// with the message of what the memory was for, on the thread that installed
// it: at once there, and from a helper thread's job once the job is waited
// for. Each case runs in a child process of its own, which the stop ends.
#include "base/out_of_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <thread>

#include "base/heap_array.h"
#include "base/parallel_jobs.h"
#include "os/file.h"
#include "os/process.h"

namespace {

std::thread::id stopping_thread;

// Writes the message and ends the child: 7 on the thread that installed
// the stop, 8 on any other.
void test_stop(std::string_view message) {
  os::write_error_now(message);
  ::_exit(std::this_thread::get_id() == stopping_thread ? 7 : 8);
}

void install_test_stop() {
  stopping_thread = std::this_thread::get_id();
  stop_when_out_of_memory("prog", test_stop);
}

// Growth that no memory can give, met where an HeapArray grows.
void grow_beyond_memory() {
  HeapArray<std::uint64_t> array;
  array.reserve(SIZE_MAX / sizeof(std::uint64_t) + 1);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(OutOfMemoryDeathTest, StopsOnTheThreadThatInstalledTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    void (*run)();
    const char* message;
  } cases[] = {
      {"with no message of its own", [] { grow_beyond_memory(); }, "^prog: not enough memory\n$"},
      {"with a message of what the memory is for",
       [] {
         const OutOfMemoryMessage memory_for("LIST.TXT: not enough memory for its records");
         grow_beyond_memory();
       },
       "^prog: LIST.TXT: not enough memory for its records\n$"},
      {"after an inner message ended, with the outer one",
       [] {
         const OutOfMemoryMessage outer("not enough memory to sort the records");
         { const OutOfMemoryMessage inner("LIST.TXT: not enough memory for its records"); }
         grow_beyond_memory();
       },
       "^prog: not enough memory to sort the records\n$"},
      {"shown as messages show text from outside the tool",
       [] {
         const OutOfMemoryMessage memory_for("A\nB.TXT: not enough memory for its records");
         grow_beyond_memory();
       },
       "^prog: A\\\\x0AB.TXT: not enough memory for its records\n$"},
      {"from a job on a helper thread, once the job is waited for",
       [] {
         const OutOfMemoryMessage memory_for("not enough memory to sort the records");
         ParallelJobs helpers(2);
         // The first job runs on this thread as it is given, the second on
         // a helper.
         helpers.for_each(2, [](std::size_t k) {
           if (k == 1) grow_beyond_memory();
         });
       },
       "^prog: not enough memory to sort the records\n$"},
      {"in a window's job on a helper thread, when it is taken",
       [] {
         ParallelJobs helpers(2);
         OrderedWindow<int> window(helpers);
         window.make([] {});
         window.make([] { grow_beyond_memory(); });
         window.take();
         window.take();
       },
       "^prog: not enough memory\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          install_test_stop();
          c.run();
          ::_exit(0);
        },
        testing::ExitedWithCode(7), c.message);
  }
}

// operator new meets the same stop. AddressSanitizer ends a program that
// asks for more than it can ever give before operator new can see it.
TEST(OutOfMemoryDeathTest, OperatorNewStopsTheSameWay) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer refuses the request itself";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_test_stop();
        const OutOfMemoryMessage memory_for("LIST.TXT: not enough memory for its records");
        ::operator delete(::operator new(std::size_t{1} << 62));
        ::_exit(0);
      },
      testing::ExitedWithCode(7), "^prog: LIST.TXT: not enough memory for its records\n$");
}

}  // namespace
