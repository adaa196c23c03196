#include "base/parallel_jobs.h"

#include <new>
#include <system_error>

#include "os/file.h"
#include "os/process.h"

unsigned helpers_for_usable_cpus() {
  const unsigned cpus = os::usable_processors();
  return cpus > 1 ? cpus : 0;
}

ParallelJobs::ParallelJobs(unsigned helpers) : wanted_(helpers) {}

void ParallelJobs::start_helpers() {
  started_ = true;
  helpers_.reserve(wanted_);
  // Helpers start with the signals that stop a run held back, and keep them
  // so: such a signal always goes to the thread that gave the work, which
  // holds it back itself while a step must not be cut in two.
  const os::HeldStopSignals held;
  // A system that refuses more threads, as one short of memory does, leaves
  // the work to those there are, or to this thread alone.
  try {
    for (unsigned i = 0; i < wanted_; ++i) helpers_.emplace_back([this] { help(); });
  } catch (const std::system_error&) {
  }
}

ParallelJobs::~ParallelJobs() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_given_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

// The one place std::bad_alloc is caught: memory that runs out on a helper
// thread throws it (out_of_memory.h), and the job's state carries it to the
// thread that waits for the job.
ParallelJobs::State ParallelJobs::run(const std::function<void()>& job) {
  try {
    job();
    return State::done;
  } catch (const std::bad_alloc&) {
    return State::out_of_memory;
  }
}

void ParallelJobs::give(std::function<void()> job) {
  // The first job runs here and now: work of one job needs no helpers.
  if (!started_ && wanted_ > 0 && !states_.empty()) start_helpers();
  if (helpers_.empty()) {
    states_.push_back(run(job));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(states_.size(), std::move(job));
    states_.push_back(State::waiting);
  }
  work_given_.notify_one();
}

void ParallelJobs::run_here(const std::function<void()>& job) {
  const State state = run(job);
  // The helpers write the states of their jobs under the lock, so the table
  // grows under it too.
  std::lock_guard lock(mutex_);
  states_.push_back(state);
}

bool ParallelJobs::wait_for_end(std::size_t number) {
  std::unique_lock lock(mutex_);
  job_done_.wait(lock, [&] { return states_[number] != State::waiting; });
  return states_[number] == State::done;
}

void ParallelJobs::wait_for(std::size_t number) {
  if (!wait_for_end(number)) out_of_memory();
}

void ParallelJobs::help() {
  for (;;) {
    std::unique_lock lock(mutex_);
    work_given_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto [number, job] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const State state = run(job);
    lock.lock();
    states_[number] = state;
    lock.unlock();
    job_done_.notify_all();
  }
}
