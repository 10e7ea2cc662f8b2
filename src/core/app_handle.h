// The application handle: how the core reaches the running desktop program.
// The shell implements it; tests implement it with recording fakes.
#pragma once

#include "core/services.h"

namespace mirl {

struct AppState;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The shared state registered at start-up.
  virtual AppState& state() = 0;

  virtual GlobalShortcutService& global_shortcut() = 0;
  virtual LaunchAtLoginService& launch_at_login() = 0;
};

}  // namespace mirl
