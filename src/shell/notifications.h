// Desktop notifications (org.freedesktop.Notifications, through libnotify),
// titled "Mirl". libnotify's show waits for the service's answer, up to
// D-Bus's 25 s when a stuck service never gives one, and it has no call that
// does not wait; so the notifier shows its messages on a thread of its own,
// one at a time in the order they were given, and nobody who asks for one
// waits for the service. Failures are ignored.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/task_runtime.h"

namespace mirl::shell {

class Notifier {
 public:
  Notifier();

  // Any thread; returns at once. While a stuck service holds the messages
  // back, at most kMaxWaiting wait for it; a message beyond them is dropped
  // with a log line.
  void show(std::string message);

  static constexpr int kMaxWaiting = 8;

 private:
  tasks::SerialQueue queue_;
  // Messages given and not yet through libnotify; shared with the jobs,
  // which may outlive the notifier.
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace mirl::shell
