// Desktop notifications (org.freedesktop.Notifications, through libnotify),
// titled "Mirl". Failures are ignored.
//
// libnotify is not thread-safe, and its D-Bus proxy delivers the service's
// signals (a notification closed, an action invoked) on the main context that
// was the thread-default one where the proxy was made; a notification freed
// on one thread while such a signal runs on another touches freed memory. So
// a notifier owns one thread, "mirl-notify", for its whole life, with a main
// context of its own that is that thread's thread-default context before
// libnotify is initialised: every libnotify call, every notification's
// creation and release and every signal of the proxy happen on that thread.
//
// show() hands the message to that thread and returns at once; the messages
// go out one at a time, in the order they were given. libnotify's show waits
// for the service's answer, up to D-Bus's 25 s when a stuck service never
// gives one; only the notifier's thread waits.
//
// libnotify's state belongs to the process: a notifier's thread holds it from
// initialising libnotify until it has uninitialised it, and a second notifier
// (the shell has one) shows nothing before the first one's thread has ended.
#pragma once

#include <memory>
#include <string>

namespace mirl::shell {

class Notifier {
 public:
  Notifier();
  // Lets the messages already given go out, waiting up to a second for them,
  // and ends the thread. A stuck service can hold the thread in a show longer:
  // then the messages still waiting are dropped and the thread ends on its
  // own once D-Bus gives up the call, holding nothing of the notifier.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread; returns at once. While a stuck service holds the messages
  // back, at most kMaxWaiting wait for it; a message beyond them is dropped
  // with a log line.
  void show(std::string message);

  static constexpr int kMaxWaiting = 8;

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace mirl::shell
