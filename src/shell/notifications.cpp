#include "shell/notifications.h"

#include <libnotify/notify.h>

#include <utility>

#include "core/log.h"
#include "shell/gobject_ptr.h"

namespace mirl::shell {

namespace {

constexpr char kAppName[] = "Mirl";

// On the notifier's thread only: libnotify is used from no other.
void show_now(const std::string& message) {
  if (!notify_is_initted()) notify_init(kAppName);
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

}  // namespace

Notifier::Notifier() = default;

void Notifier::show(std::string message) {
  if (waiting_->fetch_add(1) >= kMaxWaiting) {
    waiting_->fetch_sub(1);
    log_line("The notification service does not take notifications; not shown: " + message);
    return;
  }
  queue_.post(
      [waiting = waiting_, text = std::move(message)] {
        show_now(text);
        waiting->fetch_sub(1);
      },
      [waiting = waiting_](const std::string& failure) {
        waiting->fetch_sub(1);
        log_line("A notification was not shown: " + failure);
      });
}

}  // namespace mirl::shell
