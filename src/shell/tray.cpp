#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/support_dir.h"
#include "platform/user_dirs.h"
#include "shell/gobject_ptr.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <gdk/gdkx.h>

namespace mirl::shell {

namespace fs = std::filesystem;

namespace {

// The indicator's id: the last part of its object path on the bus.
constexpr char kIndicatorId[] = "mirl";
// The icon is published by name: a file "<name>.png" in the theme path.
constexpr char kIconName[] = "mirl-tray";

// The icon's folders, each the same on every run (the program ends with
// _exit, so no clean-up at exit runs: a folder per run would stay behind each
// time): the runtime folder when there is one, else the support folder. A
// runtime folder that is set but cannot be written (a `su` session keeps
// another user's value) falls back to the support folder.
std::vector<fs::path> icon_folders() {
  std::vector<fs::path> folders;
  if (auto runtime = platform::runtime_dir()) folders.push_back(*runtime / "mirl");
  folders.push_back(models::support_dir() / "tray-icon");
  return folders;
}

// The PNG image of the icon.
Expected<std::string> encode_icon(const Icon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, Icon::kSize,
                                                         Icon::kSize, Icon::kSize * 4));
  g_bytes_unref(bytes);
  if (!pixbuf) return fail("Unable to create the tray icon image");
  GError* error = nullptr;
  gchar* png = nullptr;
  gsize png_size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &png_size, "png", &error, nullptr)) {
    const GErrorPtr owned(error);
    return fail("Unable to write the tray icon: " + error_text(error));
  }
  const GCharPtr owned_png(png);
  return std::string(png, png_size);
}

// Writes the icon as "<kIconName>.png" into `folder`, replacing the file of
// an earlier run in one step (a program starting meanwhile, or the panel
// reading it, sees the old file or the new one, never half of one).
Expected<void> write_icon_into(const fs::path& folder, const std::string& png) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return fail("Unable to create the tray icon folder " + folder.string() + ": " +
                std::system_category().message(errno));
  }
  const fs::path file = folder / (std::string(kIconName) + ".png");
  GError* error = nullptr;
  if (!g_file_set_contents_full(file.c_str(), png.data(), static_cast<gssize>(png.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    const GErrorPtr owned(error);
    return fail("Unable to write the tray icon: " + error_text(error));
  }
  return {};
}

// The folder the icon was written into: the first of icon_folders() that
// takes it.
Expected<fs::path> write_icon(const Icon& icon) {
  auto png = encode_icon(icon);
  if (!png) return fail(png.error());
  const std::vector<fs::path> folders = icon_folders();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto written = write_icon_into(folders[i], *png);
    if (written) return folders[i];
    if (i + 1 == folders.size()) return fail(written.error());
    log_line(written.error() + "; the tray icon goes to " + folders[i + 1].string() + " instead");
  }
  return fail("Unable to write the tray icon");  // not reached: there is always a folder
}

// The indicator connects to the session bus on its own and, should that one
// attempt fail (a busy bus daemon), never appears. Opening the shared
// connection first, with a few tries, gives it a connection that works.
GDBusConnection* session_bus() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) return bus;
    g_error_free(error);
    g_usleep(200 * 1000);
  }
  return nullptr;  // the indicator falls back to an icon in the display's system tray
}

// Whether the display has a system tray (an XEmbed tray manager owns the
// screen's _NET_SYSTEM_TRAY_S<n> selection), where the indicator's fallback
// icon shows.
bool system_tray_on_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(xdisplay));
  return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

// "A, B and C".
std::string listed(const std::vector<TrayMenuItem>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i].text;
  }
  return text;
}

}  // namespace

struct Tray::Impl {
  // What a menu item's `activate` handler needs; owned here, so it outlives
  // the menu item's signal connection.
  struct MenuBinding {
    Impl* impl;
    std::string id;
  };

  ~Impl() {
    // Leaving the bus reports a lost host, which is no news at the end.
    if (indicator) g_signal_handlers_disconnect_by_data(indicator.get(), this);
    indicator.reset();  // leaves the bus before the menu goes
    if (menu) gtk_widget_destroy(GTK_WIDGET(menu.get()));
  }

  static void on_activate(GtkMenuItem* /*item*/, gpointer data) {
    auto* binding = static_cast<MenuBinding*>(data);
    if (binding->impl->config.on_menu) binding->impl->config.on_menu(binding->id);
  }

  Expected<void> build_menu() {
    GtkWidget* widget = gtk_menu_new();
    if (widget == nullptr) return fail("Unable to create the tray menu");
    menu.reset(GTK_MENU(g_object_ref_sink(widget)));
    for (const auto& entry : config.menu) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      if (item == nullptr) return fail("Unable to create the tray menu item " + entry.id);
      bindings.push_back(std::make_unique<MenuBinding>(MenuBinding{this, entry.id}));
      g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_activate), bindings.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    }
    gtk_widget_show_all(widget);
    return {};
  }

  Expected<void> build_indicator(const fs::path& theme_path) {
    AppIndicator* created = app_indicator_new_with_path(
        kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_path.c_str());
    if (created == nullptr) return fail("Unable to create the tray icon");
    indicator.reset(created);
    // A status-notifier item has no tooltip of its own here; hosts show the
    // title and the icon description in its place.
    app_indicator_set_title(created, config.tooltip.c_str());
    app_indicator_set_icon_full(created, kIconName, config.tooltip.c_str());
    app_indicator_set_menu(created, menu.get());
    app_indicator_set_status(created, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(created, "connection-changed", G_CALLBACK(&Impl::on_connection_changed), this);
    return {};
  }

  // The indicator reports within moments of its creation whether a tray host
  // (a StatusNotifierWatcher) took its item; without one, or without a
  // session bus, it falls back to an icon in the display's system tray. With
  // neither the icon shows nowhere and the menu, Quit included, cannot be
  // reached: the user who started the program must learn that.
  static void on_connection_changed(AppIndicator* /*indicator*/, gboolean connected, gpointer data) {
    static_cast<Impl*>(data)->host_changed(connected != FALSE);
  }

  void host_changed(bool connected) {
    if (connected) {
      if (std::exchange(unreachable, false)) {
        log_and_print("A tray host appeared: the tray icon and its menu are shown now.");
      }
      return;
    }
    if (system_tray_on_display()) {
      log_line("No tray host on the session bus: the tray icon is shown in the display's system tray");
      return;
    }
    if (std::exchange(unreachable, true)) return;
    const std::string why = bus ? "no tray host (StatusNotifierWatcher) on the session bus" : "no session bus";
    log_and_print("Mirl has no tray icon: " + why + " and no system tray on the display, so its menu (" +
                  listed(config.menu) + ") cannot be reached. SIGTERM ends Mirl as Quit does.");
  }

  // Clicks on the icon itself: a status-notifier host opens the menu on a
  // left or right click without telling the item, and the indicator offers
  // no signal for a left click (a left-button release never reaches
  // config.on_event), a middle click only as the activation of one of the
  // menu's own items, and scrolling, which is no click. So nothing here
  // produces a TrayEvent; config.on_event is kept for shells whose icons
  // report clicks.
  TrayConfig config;
  GObjectPtr<GtkMenu> menu;
  GObjectPtr<AppIndicator> indicator;
  std::vector<std::unique_ptr<MenuBinding>> bindings;
  // The shared session-bus connection, held so the indicator finds it open.
  GObjectPtr<GDBusConnection> bus;
  // The icon is shown nowhere: said once until a host appears.
  bool unreachable = false;
};

Expected<std::unique_ptr<Tray>> Tray::create(const Icon& icon, TrayConfig config) {
  if (gdk_display_get_default() == nullptr) return fail("Unable to create the tray icon: no display");
  auto theme_path = write_icon(icon);
  if (!theme_path) return fail(theme_path.error());
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->bus.reset(session_bus());
  if (auto built = impl->build_menu(); !built) return fail(built.error());
  if (auto built = impl->build_indicator(*theme_path); !built) return fail(built.error());
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() = default;

}  // namespace mirl::shell
