// The application handle: how the core reaches the running desktop program.
// The shell implements it; tests implement it with recording fakes. Threads
// keep a std::shared_ptr<AppHandle> clone.
#pragma once

#include <optional>
#include <string_view>

#include "core/analytics.h"
#include "core/json.h"
#include "core/services.h"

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
};

}  // namespace mirl
