#include "shell/notifications.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string>

#include "shell/gobject_ptr.h"

namespace mirl::shell {

namespace {

constexpr char kAppName[] = "Mirl";
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr gint32 kServerDecidesExpiry = -1;
// How long an unanswered call is kept before it is given up. Its message has
// reached the service by then; nothing waits for the answer, which only says
// the id the service gave the notification.
constexpr gint kAnswerTimeoutMs = 3000;

// The session bus, opened at start-up and kept for the life of the process;
// null when there is none. libnotify is not used: its show waits for the
// service's answer, up to D-Bus's 25 s when a stuck service never gives one.
GDBusConnection*& notification_bus() {
  static GDBusConnection* bus = nullptr;
  return bus;
}

void on_answer(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error)) {
    g_variant_unref(answer);
  }
  g_clear_error(&error);
}

}  // namespace

void init_notifications() {
  GDBusConnection*& bus = notification_bus();
  if (bus != nullptr) return;
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
}

void show_notification(std::string_view message) {
  GDBusConnection* bus = notification_bus();
  if (bus == nullptr) return;
  // D-Bus carries UTF-8 only; an error text may hold a file name that is not.
  const GCharPtr body(g_utf8_make_valid(std::string(message).c_str(), -1));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  // Tells the service which process spoke, as libnotify's calls did.
  g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(getpid()));
  const char* const no_actions[] = {nullptr};
  GVariant* parameters = g_variant_new("(susss^as@a{sv}i)", kAppName, 0U, "", kAppName, body.get(), no_actions,
                                       g_variant_builder_end(&hints), kServerDecidesExpiry);
  g_dbus_connection_call(bus, kService, kPath, kService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, &on_answer, nullptr);
}

}  // namespace mirl::shell
