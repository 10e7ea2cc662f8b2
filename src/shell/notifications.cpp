#include "shell/notifications.h"

#include <libnotify/notify.h>

#include <string>

namespace mirl::shell {

namespace {

constexpr char kAppName[] = "Mirl";

}  // namespace

void init_notifications() {
  if (!notify_is_initted()) notify_init(kAppName);
}

void show_notification(std::string_view message) {
  init_notifications();
  const std::string body(message);
  NotifyNotification* n = notify_notification_new(kAppName, body.c_str(), nullptr);
  if (n == nullptr) return;
  // Without a notification service the message is lost, as the user would
  // not see it anyway; nothing is reported.
  GError* error = nullptr;
  notify_notification_show(n, &error);
  g_clear_error(&error);
  g_object_unref(n);
}

}  // namespace mirl::shell
