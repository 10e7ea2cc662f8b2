// Work handed to the GTK main loop from any thread, run there one task at a
// time in the order posted. Events and page-call answers travel through it,
// so each thread's events reach the pages in the order that thread sent them
// and WebKit is only ever touched on the main thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace mirl::shell {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  static std::shared_ptr<MainQueue> create();

  // Any thread. False once the queue is closed (the task is then dropped).
  bool post(std::function<void()> task);

  // Main thread: drops the pending tasks and refuses later ones.
  void close();

 private:
  MainQueue() = default;
  static int drain(void* self);  // GSourceFunc
  std::function<void()> next();
  // True while tasks remain (the source stays); otherwise unschedules.
  bool finish_round();

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace mirl::shell
