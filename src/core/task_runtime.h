// The task runtime of the asynchronous page commands: each task runs on a
// thread of the blocking pool, so the main loop is never held up, and a
// task that ends abnormally still answers.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/expected.h"
#include "core/mutex.h"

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

 private:
  struct Job {
    std::function<void()> run;
    std::function<void(const std::string&)> on_abnormal_end;
  };
  struct Waiting {
    std::deque<Job> jobs;
    bool draining = false;  // a thread is running the jobs
  };
  // Shared with the thread that runs the jobs, which may outlive the queue.
  std::shared_ptr<Mutex<Waiting>> waiting_;

  static void drain(const std::shared_ptr<Mutex<Waiting>>& waiting);
};

}  // namespace mirl::tasks
