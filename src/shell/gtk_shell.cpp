#include "shell/gtk_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "mirl/build_config.h"
#include "platform/process_lifetime.h"
#include "shell/autostart.h"
#include "shell/page_scheme.h"
#include "shell/runtime.h"
#include "shell/session_end.h"
#include "shell/test_hook.h"
#include "shell/x11_shortcuts.h"

namespace mirl {

namespace {

using shell::Runtime;

// Stands in for the hotkey service when there is no X display to grab keys on.
class NoDisplayShortcuts : public GlobalShortcutService {
 public:
  Expected<void> register_shortcut(const KeyCombination&) override {
    return fail("Unable to register hotkey: no X display");
  }
  Expected<void> unregister_shortcut(const KeyCombination&) override { return {}; }
  bool is_registered(const KeyCombination&) const override { return false; }
};

std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

void set_default_icon(const Icon& icon) {
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, Icon::kSize, Icon::kSize,
                                                Icon::kSize * 4);
  g_bytes_unref(pixels);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

// Windows that are not shown still run their pages (the pages subscribe to
// events and keep timers from the start). WebKit would otherwise slow the
// timers of a hidden page to one run a second.
void keep_hidden_pages_on_time(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

class GtkShell : public Shell {
 public:
  Expected<Built> build(ShellRegistrations registrations, AppContext context) override;
  int run() override;

 private:
  void watch_session_end();
  void start_services(Built& built);
  void start_web_context();
  void ready();

  std::unique_ptr<Runtime> rt_ = std::make_unique<Runtime>();
};

Expected<Shell::Built> GtkShell::build(ShellRegistrations registrations, AppContext context) {
  if (context.assets == nullptr) return fail("the application configuration has no page table");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display: GTK could not be initialised");
  rt_->registrations = std::move(registrations);
  rt_->context = std::move(context);
  rt_->main_thread = std::this_thread::get_id();
  rt_->app = shell::make_app_handle(*rt_);
  watch_session_end();

  const std::string& name = rt_->context.product_name;
  const char* current = g_get_application_name();  // GLib warns when it is set twice
  if (!name.empty() && (current == nullptr || name != current)) g_set_application_name(name.c_str());
  set_default_icon(rt_->context.default_icon);

  Built built;
  start_services(built);
  start_web_context();
  if constexpr (build_config::kTestBuild) {
    if (const char* path = std::getenv("MIRL_TEST_HOOK"); path != nullptr && *path != '\0') {
      rt_->hook = shell::TestHook::start(path, rt_->windows);
    }
  }
  return built;
}

// Logout, shutdown and a lost X server end the program as Quit does. Watched
// from before the first model load, whose marker file guard hands such a
// request on to the handler it found.
void GtkShell::watch_session_end() {
  Display* xdisplay = nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) xdisplay = gdk_x11_display_get_xdisplay(display);
  rt_->session_end = std::make_unique<shell::SessionEndWatch>(xdisplay, [rt = rt_.get()] { rt->exit_requested(0); });
}

void GtkShell::start_services(Built& built) {
  Runtime& rt = *rt_;
  rt.shortcuts = shell::X11ShortcutService::create([&rt](ShortcutState state) {
    if (rt.registrations.on_shortcut) rt.registrations.on_shortcut(rt.app, state);
  });
  if (!rt.shortcuts) rt.shortcuts = std::make_unique<NoDisplayShortcuts>();
  if (rt.registrations.shortcut) {
    if (auto registered = rt.shortcuts->register_shortcut(*rt.registrations.shortcut); !registered) {
      built.shortcut_error = registered.error();
    }
  }
  const std::string& name = rt.context.product_name;
  rt.autostart = std::make_unique<shell::XdgAutostart>(name.empty() ? "Mirl" : name, own_executable());
  rt.audio = platform::make_pulse_host();
}

// One web context and one set of settings for all views, tuned for small,
// local pages (measured: related views in one web process, the document-viewer
// cache model, no GPU compositing and no page cache take 186 MB in place of
// 333 MB for four pages).
void GtkShell::start_web_context() {
  rt_->web_context.reset(webkit_web_context_new());
  webkit_web_context_set_cache_model(rt_->web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  shell::register_page_scheme(rt_->web_context.get(), *rt_->context.assets);
  rt_->web_settings.reset(webkit_settings_new());
  webkit_settings_set_hardware_acceleration_policy(rt_->web_settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(rt_->web_settings.get(), FALSE);
  keep_hidden_pages_on_time(rt_->web_settings.get());
}

int GtkShell::run() {
  rt_->queue->post([this] { ready(); });
  gtk_main();
  if (!rt_->exit_was_requested && rt_->registrations.exit_callback) {
    rt_->registrations.exit_callback(rt_->app, RunEvent{RunEvent::Kind::kExit, 0});
  }
  return rt_->exit_code;
}

void GtkShell::ready() {
  rt_->create_windows();
  if (rt_->registrations.setup) {
    if (auto done = rt_->registrations.setup(rt_->app); !done) {
      std::fprintf(stderr, "error while running application: %s\n", done.error().c_str());
      std::fflush(stderr);
      // The setup has started the model loader by now: a load it began says
      // nothing against its file.
      platform::begin_exit();
      std::_Exit(1);
    }
  }
  if (rt_->registrations.exit_callback) rt_->registrations.exit_callback(rt_->app, RunEvent{RunEvent::Kind::kReady});
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell() { return std::make_unique<GtkShell>(); }

}  // namespace mirl
