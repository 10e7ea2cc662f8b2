// The application handle: how the core reaches the running desktop program.
// The shell implements it; tests implement it with recording fakes. Threads
// keep a std::shared_ptr<AppHandle> clone. Window operations, the tray and
// close handlers belong to the main thread; emit and notify work from any.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/analytics.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/services.h"
#include "core/shell.h"

namespace mirl {

struct AppState;

namespace platform {
class AudioHost;
}

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The shared state registered at start-up.
  virtual AppState& state() = 0;

  virtual GlobalShortcutService& global_shortcut() = 0;
  virtual LaunchAtLoginService& launch_at_login() = 0;
  virtual platform::AudioHost& audio_host() = 0;

  // Sends a named event with a JSON payload to every window, from any thread;
  // each thread's events arrive in the order sent. False when undeliverable.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  // Shows the window with that label, giving it the keyboard focus when asked.
  // False when no such window exists.
  virtual bool show_window(std::string_view label, bool focus) = 0;

  // A desktop notification titled "Mirl"; failures are ignored.
  virtual void notify(std::string_view message) = 0;

  // A usage event (see analytics::track).
  virtual void track(std::string_view event, std::optional<nlohmann::json> properties = std::nullopt) {
    analytics::track(event, std::move(properties));
  }

  // Hides the window; succeeds when there is no such window. The error is the
  // shell's description when the request cannot reach the event loop.
  virtual Expected<void> hide_window(std::string_view label) { (void)label; return {}; }
  // Visibility of the window; nullopt when it does not exist or cannot be read.
  virtual std::optional<bool> is_window_visible(std::string_view label) { (void)label; return std::nullopt; }
  virtual bool window_exists(std::string_view label) { (void)label; return false; }
  // Calls `handler` on a close request for the window; a true result cancels
  // the close.
  virtual void on_close_requested(std::string_view label, std::function<bool()> handler) {
    (void)label;
    (void)handler;
  }
  // Builds the tray icon (the default icon) with its menu.
  virtual Expected<void> create_tray(TrayConfig config) { (void)config; return {}; }
  // Asks the event loop to exit; the exit callback sees kExitRequested.
  virtual void request_exit(int code) { (void)code; }
};

}  // namespace mirl
