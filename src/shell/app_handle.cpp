// The application handle the shell gives the core. Window operations act at
// once on the main thread; from another thread they are posted to the main
// loop and answered from the last known window states.
#include <string>
#include <utility>

#include "shell/bridge.h"
#include "shell/notifications.h"
#include "shell/runtime.h"

namespace mirl::shell {

namespace {

class GtkAppHandle : public AppHandle {
 public:
  explicit GtkAppHandle(Runtime& runtime) : rt_(runtime) {}

  AppState& state() override { return *rt_.registrations.state; }
  GlobalShortcutService& global_shortcut() override { return *rt_.shortcuts; }
  LaunchAtLoginService& launch_at_login() override { return *rt_.autostart; }
  platform::AudioHost& audio_host() override { return *rt_.audio; }

  bool emit(std::string_view event, const Json& payload) override {
    // The script is built on the sending thread; the main loop only hands it on.
    return rt_.queue->post([&rt = rt_, script = event_script(event, payload)] {
      rt.windows.for_each([&](Window& window) { window.deliver_event(script); });
    });
  }

  bool show_window(std::string_view label, bool focus) override {
    return on_window(label, [focus](Window& window) { window.show(focus); });
  }

  void notify(std::string_view message) override {
    rt_.notifier.show(std::string(message));
  }

  Expected<void> hide_window(std::string_view label) override {
    if (rt_.on_main_thread()) {
      if (Window* window = rt_.windows.find(label)) window->hide();
      return {};
    }
    const bool posted = rt_.queue->post([&rt = rt_, name = std::string(label)] {
      if (Window* window = rt.windows.find(name)) window->hide();
    });
    if (!posted) return fail("the event loop has ended");
    return {};
  }

  std::optional<bool> is_window_visible(std::string_view label) override {
    if (!rt_.on_main_thread()) return rt_.states.visible(label);
    const Window* window = rt_.windows.find(label);
    if (window == nullptr) return std::nullopt;
    return window->visible();
  }

  bool window_exists(std::string_view label) override {
    if (!rt_.on_main_thread()) return rt_.states.visible(label).has_value();
    return rt_.windows.find(label) != nullptr;
  }

  void on_close_requested(std::string_view label, std::function<bool()> handler) override {
    on_window(label, [handler = std::move(handler)](Window& window) { window.add_close_handler(handler); });
  }

  Expected<void> create_tray(TrayConfig config) override {
    auto tray = Tray::create(rt_.context.default_icon, std::move(config));
    if (!tray) return fail(tray.error());
    rt_.tray = std::move(*tray);
    return {};
  }

  void request_exit(int code) override {
    rt_.queue->post([&rt = rt_, code] { rt.exit_requested(code); });
  }

 private:
  // Runs `action` on the window now (main thread) or later (other threads);
  // false when there is no such window.
  template <typename Action>
  bool on_window(std::string_view label, Action action) {
    if (rt_.on_main_thread()) {
      Window* window = rt_.windows.find(label);
      if (window == nullptr) return false;
      action(*window);
      return true;
    }
    if (!rt_.states.visible(label).has_value()) return false;
    return rt_.queue->post([&rt = rt_, name = std::string(label), action = std::move(action)] {
      if (Window* window = rt.windows.find(name)) action(*window);
    });
  }

  Runtime& rt_;
};

}  // namespace

std::shared_ptr<AppHandle> make_app_handle(Runtime& runtime) { return std::make_shared<GtkAppHandle>(runtime); }

}  // namespace mirl::shell
