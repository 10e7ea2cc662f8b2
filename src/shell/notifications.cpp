#include "shell/notifications.h"

#include <gio/gio.h>
#include <libnotify/notify.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "shell/gobject_ptr.h"

namespace mirl::shell {

namespace {

constexpr char kAppName[] = "Mirl";
constexpr char kThreadName[] = "mirl-notify";
// How long the notifier, going away, waits for the messages already given: a
// service that answers takes them in milliseconds.
constexpr auto kStopWait = std::chrono::seconds(1);

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

struct LoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
using LoopPtr = std::unique_ptr<GMainLoop, LoopUnref>;

// libnotify's state (its proxy, the application name) is the process's: a
// notifier's thread holds this from notify_init until notify_uninit, so that
// no two threads use libnotify at once, even while an earlier notifier's
// thread still waits for a stuck service. Never destroyed: such a thread may
// still hold it when the process exits.
std::mutex& libnotify_owner() {
  static auto* owner = new std::mutex;
  return *owner;
}

// What the messages on their way share with the notifier. It does not hold
// the main context, so that the messages waiting in it never keep it alive.
struct Counts {
  // Messages given and not yet through libnotify.
  std::atomic<int> waiting{0};
  // The notifier is gone and did not wait for the rest: show no more.
  std::atomic<bool> abandoned{false};
};

struct Message {
  std::shared_ptr<Counts> counts;
  std::string text;
};

// On the notifier's thread only.
void show_now(const std::string& message) {
  // D-Bus carries UTF-8 only; an error text may hold a file name that is not.
  const GCharPtr body(g_utf8_make_valid(message.c_str(), -1));
  GObjectPtr<NotifyNotification> n(notify_notification_new(kAppName, body.get(), nullptr));
  if (!n) return;
  // Without a notification service the message is lost, as the user would
  // not see it anyway; nothing is reported.
  GError* error = nullptr;
  notify_notification_show(n.get(), &error);
  g_clear_error(&error);
}

gboolean show_message(gpointer data) {
  const auto* message = static_cast<const Message*>(data);
  if (!message->counts->abandoned) show_now(message->text);
  return G_SOURCE_REMOVE;
}

void release_message(gpointer data) {
  auto* message = static_cast<Message*>(data);
  message->counts->waiting.fetch_sub(1);
  delete message;
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void unref_loop(gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); }

// The notifier's thread. Its context is its thread-default one before
// libnotify makes its proxy, so the proxy's signals are dispatched here too.
void run(const ContextPtr& context, const LoopPtr& loop, std::promise<void>& ended) {
  pthread_setname_np(pthread_self(), kThreadName);
  // The session bus connection is the process's: taken before this thread's
  // context is pushed, its own signals (the bus going away, on which GLib
  // ends the process) go to the default main context, as when any other
  // thread takes it first, and not to a context that ends with the notifier.
  const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  g_main_context_push_thread_default(context.get());
  {
    const std::lock_guard libnotify(libnotify_owner());
    notify_init(kAppName);
    g_main_loop_run(loop.get());
    notify_uninit();
    // Dropping the proxy leaves the end of its signal subscriptions to this
    // context.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
  }
  g_main_context_pop_thread_default(context.get());
  ended.set_value();
}

}  // namespace

struct Notifier::Thread {
  ContextPtr context{g_main_context_new()};
  LoopPtr loop{g_main_loop_new(context.get(), FALSE)};
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::future<void> ended;
  std::thread thread;
};

Notifier::Notifier() : thread_(std::make_unique<Thread>()) {
  std::promise<void> ended;
  thread_->ended = ended.get_future();
  // The thread holds references of its own: it may outlive the notifier.
  try {
    thread_->thread = std::thread(
        [context = ContextPtr(g_main_context_ref(thread_->context.get())),
         loop = LoopPtr(g_main_loop_ref(thread_->loop.get())), ended = std::move(ended)]() mutable {
          run(context, loop, ended);
        });
  } catch (const std::system_error&) {
    // Without it no message is shown; show() says so.
  }
}

Notifier::~Notifier() {
  if (!thread_->thread.joinable()) return;
  // Behind the messages already given, so that they still go out.
  g_main_context_invoke_full(thread_->context.get(), G_PRIORITY_DEFAULT, quit_loop,
                             g_main_loop_ref(thread_->loop.get()), unref_loop);
  if (thread_->ended.wait_for(kStopWait) == std::future_status::ready) {
    thread_->thread.join();
    return;
  }
  // A show waits for a stuck service: rather than hold the caller for the
  // rest of D-Bus's 25 s, drop the messages behind it and let the thread end
  // by itself.
  thread_->counts->abandoned = true;
  thread_->thread.detach();
}

void Notifier::show(std::string message) {
  if (!thread_->thread.joinable()) {
    log_line("A notification was not shown: no thread for notifications");
    return;
  }
  Counts& counts = *thread_->counts;
  if (counts.waiting.fetch_add(1) >= kMaxWaiting) {
    counts.waiting.fetch_sub(1);
    log_line("The notification service does not take notifications; not shown: " + message);
    return;
  }
  // In the order given: each becomes an idle source of the same priority.
  g_main_context_invoke_full(thread_->context.get(), G_PRIORITY_DEFAULT, show_message,
                             new Message{thread_->counts, std::move(message)}, release_message);
}

}  // namespace mirl::shell
