// Work spread over the CPUs a run may use. One pool of helper threads is made
// for a run and handed to each pass. Jobs are handed out in order, run
// concurrently on the helper threads, and waited for by the thread that gave
// them, which uses what each made in the order given: the output is the same
// whatever the number of threads. Memory that runs out in a job is carried
// to the thread that gave it, which stops the program there
// (out_of_memory.h). The pool's helpers are the only other threads of a
// program that run its code: the stop when memory runs out tells them from
// the thread that gives the jobs by its thread id. The one other thread a
// program may have, which reads a mapped file into the system's cache ahead
// of its reading (os/file.h), allocates nothing and takes no signal, so that
// neither stop needs anything of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/heap_array.h"

// How many helper threads a run uses: one per CPU the process may run on,
// none on a single CPU, where the thread that gives each job runs it.
unsigned helpers_for_usable_cpus();

class ParallelJobs {
 public:
  // `helpers` threads, started when a second job is given; the first, and
  // with no helpers every one, runs on the thread that gives it.
  explicit ParallelJobs(unsigned helpers);
  // Waits for the jobs under way on the helper threads; those not yet
  // started are dropped.
  ~ParallelJobs();
  ParallelJobs(const ParallelJobs&) = delete;
  ParallelJobs& operator=(const ParallelJobs&) = delete;

  // How many jobs may be given and not yet waited for, so that each helper
  // has one to run and one waiting: the number of slots an ordered window
  // keeps for what the jobs make.
  std::size_t window() const { return wanted_ == 0 ? 1 : 2 * std::size_t{wanted_}; }

  // Runs `job(k)` for every k below `count`, concurrently on the helper
  // threads, and waits for them all. Memory that ran out in a job stops the
  // program here once they have all ended.
  template <typename Job>
  void for_each(std::size_t count, Job job) {
    const std::size_t first = given();
    for (std::size_t k = 0; k < count; ++k) give([job, k] { job(k); });
    bool done = true;
    for (std::size_t k = 0; k < count; ++k) done = wait_for_end(first + k) && done;
    if (!done) out_of_memory();
  }

  // How many jobs have been given: the number the next one gets.
  std::size_t given() const { return states_.size(); }
  // Hands out the next job, numbered from 0 in the order given.
  void give(std::function<void()> job);
  // Runs the next job here and now, on the thread that gives it, for work
  // too small to gain from a hand-off to a helper; it is numbered and waited
  // for as one given.
  void run_here(const std::function<void()>& job);
  // Waits until job `number` is done. Memory that ran out in it stops the
  // program here.
  void wait_for(std::size_t number);
  // Waits until job `number` has ended: true when it was done, false when
  // memory ran out in it, for a caller that lets other jobs end first.
  bool wait_for_end(std::size_t number);

 private:
  enum class State : std::uint8_t { waiting, done, out_of_memory };
  void start_helpers();
  void help();
  static State run(const std::function<void()>& job);

  std::mutex mutex_;
  std::condition_variable work_given_, job_done_;
  std::deque<std::pair<std::size_t, std::function<void()>>> queue_;
  // By job number: one byte for every job the pool has been given, kept for
  // the pool's life, as a job is waited for by its number; a run gives a few
  // jobs a MiB of its lists and records.
  std::vector<State> states_;
  bool stopping_ = false;
  unsigned wanted_;
  // The helpers are started with the second job given: a run that gives one
  // job, a small list, starts no thread.
  bool started_ = false;
  std::vector<std::thread> helpers_;
};

// Jobs that each fill a slot on a helper thread, taken in the order they
// were made by the thread that makes them: a pipeline whose output keeps its
// input's order. The window owns its slots, one per job the pool may have
// under way, and waits, when it ends, for the jobs still filling them.
//
// Slot reuse: the slot that take() returns stays the caller's until the
// caller next calls make(), which may hand that very slot to a helper thread.
// A slot is therefore touched by one thread at a time: by the helper from
// make() until its job is done, by the caller from take() until its next
// make(). The pool's mutex orders each hand-over, so a slot needs no lock of
// its own.
template <typename Slot>
class OrderedWindow {
 public:
  explicit OrderedWindow(ParallelJobs& jobs)
      : jobs_(jobs), slots_(jobs.window()), job_of_(slots_.size()) {}
  ~OrderedWindow() {
    for (; taken_ < made_; ++taken_) jobs_.wait_for_end(job_of_[taken_ % slots_.size()]);
  }
  OrderedWindow(const OrderedWindow&) = delete;
  OrderedWindow& operator=(const OrderedWindow&) = delete;

  // Whether every slot is being filled or waits to be taken.
  bool full() const { return made_ - taken_ == slots_.size(); }
  // Whether every job made has been taken.
  bool empty() const { return made_ == taken_; }
  std::size_t size() const { return slots_.size(); }

  // The slot the next make() fills, the caller's until then.
  // REQUIRES: !full()
  Slot& next_slot() { return slots_[made_ % slots_.size()]; }
  // Gives `fill`, which fills next_slot(), to the pool.
  // REQUIRES: !full()
  void make(std::function<void()> fill) {
    job_of_[made_ % slots_.size()] = jobs_.given();
    jobs_.give(std::move(fill));
    ++made_;
  }
  // Fills next_slot() with `fill` here and now, on this thread, as a job
  // too small to be worth handing to a helper.
  // REQUIRES: !full()
  void make_here(const std::function<void()>& fill) {
    job_of_[made_ % slots_.size()] = jobs_.given();
    jobs_.run_here(fill);
    ++made_;
  }
  // Waits for the oldest job not yet taken and hands over its slot. Memory
  // that ran out in that job stops the program here.
  // REQUIRES: !empty()
  Slot& take() {
    const std::size_t at = taken_++ % slots_.size();
    jobs_.wait_for(job_of_[at]);
    return slots_[at];
  }

 private:
  ParallelJobs& jobs_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> job_of_;  // per slot, the number of the job filling it
  std::size_t made_ = 0, taken_ = 0;
};
