// The task runtime of the asynchronous page commands: each task runs on a
// thread of the blocking pool, so the main loop is never held up, and a
// task that ends abnormally still answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/expected.h"

namespace mirl::tasks {

// Runs `job` on a blocking-pool thread. When the job throws, `on_abnormal_end`
// receives the failure's description instead (the job's own answer is then
// never given). Returns false when no thread could be started.
bool spawn_blocking(std::function<void()> job, std::function<void(const std::string&)> on_abnormal_end);

// Jobs run on the blocking pool one at a time, in the order they were posted:
// for work whose order the caller relies on, as it could while the main loop
// ran that work itself. A thread runs only while jobs are waiting. A job that
// throws is reported as with spawn_blocking, and the next one still runs;
// when no thread can be started, every waiting job is reported with "task
// failed: no thread for the blocking pool".
class SerialQueue {
 public:
  SerialQueue();
  void post(std::function<void()> job, std::function<void(const std::string&)> on_abnormal_end);
  // Waits until every job posted before the call has ended (run, or been
  // reported), but never longer than `limit`, even behind a stuck job. Jobs
  // posted meanwhile are not waited for. False when the limit was reached.
  bool wait_for_posted(std::chrono::milliseconds limit);

 private:
  struct Job {
    std::function<void()> run;
    std::function<void(const std::string&)> on_abnormal_end;
  };
  struct Waiting {
    std::deque<Job> jobs;
    bool draining = false;  // a thread is running the jobs
    // Counted from the start; jobs end in the order they were posted, so
    // `ended` reaching a job's number means it and all before it are done.
    std::uint64_t posted = 0;
    std::uint64_t ended = 0;
  };
  // Shared with the thread that runs the jobs, which may outlive the queue.
  struct State {
    std::mutex mutex;
    std::condition_variable job_ended;
    Waiting waiting;
  };
  std::shared_ptr<State> state_;

  static void drain(const std::shared_ptr<State>& state);
  static void count_ended(State& state, std::uint64_t jobs);
};

}  // namespace mirl::tasks
