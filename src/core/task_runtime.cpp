#include "core/task_runtime.h"

#include <exception>
#include <utility>

#include "core/threads.h"

namespace mirl::tasks {

namespace {

constexpr char kNoThread[] = "task failed: no thread for the blocking pool";

void run_reporting(const std::function<void()>& job, const std::function<void(const std::string&)>& report) {
  try {
    job();
  } catch (const std::exception& e) {
    report(std::string("task failed: ") + e.what());
  } catch (...) {
    report("task failed: unknown error");
  }
}

}  // namespace

bool spawn_blocking(std::function<void()> job, std::function<void(const std::string&)> on_abnormal_end) {
  return try_spawn_detached(
      [job = std::move(job), report = std::move(on_abnormal_end)] { run_reporting(job, report); });
}

SerialQueue::SerialQueue() : waiting_(std::make_shared<Mutex<Waiting>>()) {}

void SerialQueue::post(std::function<void()> job, std::function<void(const std::string&)> on_abnormal_end) {
  {
    auto waiting = waiting_->lock();
    waiting->jobs.push_back(Job{std::move(job), std::move(on_abnormal_end)});
    if (waiting->draining) return;  // the running thread takes it in turn
    waiting->draining = true;
  }
  if (try_spawn_detached([waiting = waiting_] { drain(waiting); })) return;
  // Jobs posted meanwhile counted on this thread too.
  std::deque<Job> refused;
  {
    auto waiting = waiting_->lock();
    refused.swap(waiting->jobs);
    waiting->draining = false;
  }
  for (const Job& j : refused) j.on_abnormal_end(kNoThread);
}

void SerialQueue::drain(const std::shared_ptr<Mutex<Waiting>>& waiting) {
  for (;;) {
    Job job;
    {
      auto guard = waiting->lock();
      if (guard->jobs.empty()) {
        guard->draining = false;
        return;
      }
      job = std::move(guard->jobs.front());
      guard->jobs.pop_front();
    }
    run_reporting(job.run, job.on_abnormal_end);
  }
}

}  // namespace mirl::tasks
