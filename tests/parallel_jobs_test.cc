// The pool of helper threads and its two patterns, a fork-join over a count
// and an ordered window, with no helpers, one, and more than the CPUs.
#include "base/parallel_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "base/heap_array.h"

namespace {

class Pool : public testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(Helpers, Pool, testing::Values(0u, 1u, 7u));

void sleep_a_little(unsigned microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

TEST_P(Pool, ForEachRunsEveryJobOnceAndWaitsForThemAll) {
  ParallelJobs jobs(GetParam());
  std::mt19937 random(GetParam());
  std::vector<unsigned> pause(200);
  for (unsigned& p : pause) p = random() % 200;
  for (int pass = 0; pass < 3; ++pass) {  // the same pool for pass after pass
    std::vector<std::atomic<int>> runs(pause.size());
    jobs.for_each(runs.size(), [&](std::size_t k) {
      sleep_a_little(pause[k]);
      ++runs[k];
    });
    for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

// Memory that runs out in a job meets the thread that gave it, once every
// job has ended. A test installs no stop, so there it throws std::bad_alloc,
// as operator new does.
TEST_P(Pool, ForEachCarriesALackOfMemoryToItsCaller) {
  ParallelJobs jobs(GetParam());
  std::atomic<int> runs = 0;
  EXPECT_THROW(jobs.for_each(20,
                             [&](std::size_t k) {
                               ++runs;
                               if (k == 5) out_of_memory();
                             }),
               std::bad_alloc);
  EXPECT_EQ(runs.load(), 20);
  jobs.for_each(3, [](std::size_t) {});  // the pool goes on
}

// What a window's job fills in: the number it was given, and whether it was
// under way in this slot while another was.
struct Slot {
  std::size_t number = 0;
  std::atomic<int> fillers = 0;
  bool overlapped = false;
};

TEST_P(Pool, AWindowIsTakenInTheOrderMadeWhateverTheJobsTake) {
  ParallelJobs jobs(GetParam());
  std::mt19937 random(7 + GetParam());
  // A pass before the window, so that its jobs are not numbered from 0.
  jobs.for_each(3, [](std::size_t) {});
  OrderedWindow<Slot> window(jobs);
  EXPECT_EQ(window.size(), jobs.window());
  constexpr std::size_t kJobs = 500;
  std::size_t made = 0, taken = 0;
  while (taken < kJobs) {
    while (made < kJobs && !window.full()) {
      Slot& slot = window.next_slot();
      const unsigned pause = random() % 300;
      window.make([&slot, made, pause] {
        slot.overlapped = ++slot.fillers != 1 || slot.overlapped;
        sleep_a_little(pause);
        slot.number = made;
        --slot.fillers;
      });
      ++made;
    }
    ASSERT_FALSE(window.empty());
    const Slot& slot = window.take();
    EXPECT_EQ(slot.number, taken);
    EXPECT_FALSE(slot.overlapped);
    ++taken;
  }
  EXPECT_TRUE(window.empty());
}

TEST_P(Pool, AJobOutOfMemoryStopsTheTakesAtIt) {
  ParallelJobs jobs(GetParam());
  std::vector<std::size_t> taken;
  bool ran_out = false;
  {
    OrderedWindow<Slot> window(jobs);
    std::size_t made = 0;
    try {
      for (;;) {
        while (made < 50 && !window.full()) {
          Slot& slot = window.next_slot();
          window.make([&slot, made] {
            if (made == 9) out_of_memory();
            sleep_a_little(made % 3 * 50);
            slot.number = made;
          });
          ++made;
        }
        if (window.empty()) break;
        taken.push_back(window.take().number);
      }
    } catch (const std::bad_alloc&) {
      ran_out = true;
    }
    // The window ends here with jobs still under way in its slots.
  }
  EXPECT_TRUE(ran_out);
  ASSERT_EQ(taken.size(), 9u);
  for (std::size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k], k);
}

TEST_P(Pool, EndsWithJobsQueuedAndDropsThoseNotStarted) {
  std::atomic<int> started = 0, finished = 0;
  {
    ParallelJobs jobs(GetParam());
    for (int k = 0; k < 100; ++k) {
      jobs.give([&] {
        ++started;
        sleep_a_little(2000);
        ++finished;
      });
    }
  }
  // Every job that started has finished, and not all were started when
  // there are helpers (the first runs on this thread as it is given).
  EXPECT_EQ(started.load(), finished.load());
  EXPECT_GE(started.load(), 1);
  if (GetParam() > 0) {
    EXPECT_LT(started.load(), 100);
  }
}

TEST(Helpers, WithNoHelpersEveryJobRunsOnTheThreadThatGivesIt) {
  ParallelJobs jobs(0);
  EXPECT_EQ(jobs.window(), 1u);
  const std::thread::id here = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on;
  for (int k = 0; k < 5; ++k) {
    jobs.give([&] { ran_on.push_back(std::this_thread::get_id()); });
    // Done as it is given, before it is waited for.
    EXPECT_EQ(ran_on.size(), static_cast<std::size_t>(k + 1));
    jobs.wait_for(static_cast<std::size_t>(k));
  }
  for (const std::thread::id id : ran_on) EXPECT_EQ(id, here);
  jobs.for_each(4, [&](std::size_t) { EXPECT_EQ(std::this_thread::get_id(), here); });
}

TEST(Helpers, HelpersRunJobsOnThreadsOfTheirOwn) {
  ParallelJobs jobs(3);
  const std::thread::id here = std::this_thread::get_id();
  std::atomic<int> elsewhere = 0;
  jobs.for_each(30, [&](std::size_t) {
    sleep_a_little(100);
    if (std::this_thread::get_id() != here) ++elsewhere;
  });
  EXPECT_GT(elsewhere.load(), 0);
}

}  // namespace
