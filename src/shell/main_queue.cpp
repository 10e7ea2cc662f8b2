#include "shell/main_queue.h"

#include <glib.h>

namespace mirl::shell {

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

bool MainQueue::post(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (scheduled_) return true;
    scheduled_ = true;
  }
  // One idle source drains the whole queue. The source keeps the queue alive
  // until it has run, even if the shell lets go of it meanwhile.
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                  [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  return true;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
}

std::function<void()> MainQueue::next() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || tasks_.empty()) return nullptr;
  auto task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

bool MainQueue::finish_round() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_ && !tasks_.empty()) return true;
  scheduled_ = false;
  return false;
}

// Tasks are taken one by one, and `scheduled_` stays set until the queue is
// empty: a task that spins a nested main loop cannot let a later task overtake
// it, since GLib does not re-enter a source that is being dispatched. One
// round runs at most what was queued when it began, so a busy sender cannot
// starve the rest of the loop.
int MainQueue::drain(void* data) {
  MainQueue& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
  std::size_t budget;
  {
    const std::lock_guard<std::mutex> lock(self.mutex_);
    budget = self.tasks_.size();
  }
  for (; budget > 0; --budget) {
    auto task = self.next();
    if (!task) break;
    task();
  }
  return self.finish_round() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace mirl::shell
