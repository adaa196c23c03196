// Work spread over the CPUs a run may use. Jobs are handed out in order, run
// at once on helper threads, and waited for in the same order by the thread
// that gave them, which uses what each made in that order: the output is the
// same whatever the number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ParallelJobs {
 public:
  // Helper threads for the CPUs the process may run on: one per CPU, none on
  // a single CPU, where each job runs as it is given.
  ParallelJobs();
  // `helpers` threads, started when a second job is given; the first, and
  // with no helpers every one, runs as it is given.
  explicit ParallelJobs(unsigned helpers);
  // Waits for the jobs under way; those not yet started are dropped.
  ~ParallelJobs();
  ParallelJobs(const ParallelJobs&) = delete;
  ParallelJobs& operator=(const ParallelJobs&) = delete;

  // How many jobs may be given and not yet waited for, so that each helper
  // has one to run and one waiting: the number of slots a caller keeps for
  // what the jobs make.
  std::size_t window() const { return wanted_ == 0 ? 1 : 2 * std::size_t{wanted_}; }

  // How many jobs have been given: the number the next one gets.
  std::size_t given() const { return states_.size(); }
  // Hands out the next job, numbered from 0 in the order given.
  void give(std::function<void()> job);
  // Waits until job `number` is done. False if it ran out of memory.
  bool wait_for(std::size_t number);

 private:
  enum class State : std::uint8_t { waiting, done, out_of_memory };
  void start_helpers();
  void help();
  static State run(const std::function<void()>& job);

  std::mutex mutex_;
  std::condition_variable work_given_, job_done_;
  std::deque<std::pair<std::size_t, std::function<void()>>> queue_;
  std::vector<State> states_;  // by job number
  bool stopping_ = false;
  unsigned wanted_;
  bool started_ = false;
  std::vector<std::thread> helpers_;
};
