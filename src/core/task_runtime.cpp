/*
 * Runs page-command jobs on detached threads and turns any exception a job throws into a call to
 * its report callback. spawn_blocking starts one thread per job. SerialQueue keeps its jobs in
 * shared state. When a job is posted to an idle queue, the post starts one draining thread, which
 * runs the jobs in order until none are left. Counters of posted and ended jobs in that state let
 * wait_for_posted block until the earlier jobs are done.
 */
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

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

void SerialQueue::post(std::function<void()> job, std::function<void(const std::string&)> on_abnormal_end) {
  {
    const std::lock_guard lock(state_->mutex);
    Waiting& waiting = state_->waiting;
    waiting.jobs.push_back(Job{std::move(job), std::move(on_abnormal_end)});
    ++waiting.posted;
    if (waiting.draining) return;  // the running thread takes it in turn
    waiting.draining = true;
  }
  if (try_spawn_detached([state = state_] { drain(state); })) return;
  // Jobs posted meanwhile counted on this thread too.
  std::deque<Job> refused;
  {
    const std::lock_guard lock(state_->mutex);
    // Takes every waiting job, this one and any posted while draining was still set, and clears
    // draining so a later post tries to start a thread again.
    refused.swap(state_->waiting.jobs);
    state_->waiting.draining = false;
  }
  for (const Job& j : refused) j.on_abnormal_end(kNoThread);
  // Refused jobs count as ended, so `ended` can still reach `posted` and waiters return true.
  count_ended(*state_, refused.size());
}

bool SerialQueue::wait_for_posted(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t last = state_->waiting.posted;
  // Example: posted 5, ended 3 at the call; this returns true once two more jobs end, or false
  // when the limit passes first.
  return state_->job_ended.wait_for(lock, limit, [&] { return state_->waiting.ended >= last; });
}

void SerialQueue::count_ended(State& state, std::uint64_t jobs) {
  {
    const std::lock_guard lock(state.mutex);
    state.waiting.ended += jobs;
  }
  state.job_ended.notify_all();
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    Job job;
    {
      const std::lock_guard lock(state->mutex);
      Waiting& waiting = state->waiting;
      if (waiting.jobs.empty()) {
        // Cleared under the same lock that post checks, so a job posted after this sees the flag
        // unset and starts a new thread.
        waiting.draining = false;
        return;
      }
      job = std::move(waiting.jobs.front());
      waiting.jobs.pop_front();
    }
    // Runs outside the lock, so post is not blocked while a job runs.
    run_reporting(job.run, job.on_abnormal_end);
    count_ended(*state, 1);
  }
}

}  // namespace mirl::tasks
