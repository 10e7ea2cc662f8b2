// Desktop services the core uses without knowing how the desktop provides them.
// The shell implements them (X11 key grabs, XDG autostart); tests use fakes.
#pragma once

#include "core/expected.h"
#include "core/shortcut.h"

namespace mirl {

// System-wide push-to-talk hotkey. Press and release of whatever combination is
// registered go to the one dictation handler.
class GlobalShortcutService {
 public:
  virtual ~GlobalShortcutService() = default;
  // Error texts: "Unable to register hotkey: {}" or a text saying that the
  // combination is already registered.
  virtual Expected<void> register_shortcut(const KeyCombination& combo) = 0;
  virtual Expected<void> unregister_shortcut(const KeyCombination& combo) = 0;
  virtual bool is_registered(const KeyCombination& combo) const = 0;
};

// Starting the program at the user's login.
class LaunchAtLoginService {
 public:
  virtual ~LaunchAtLoginService() = default;
  virtual Expected<void> enable() = 0;
  virtual Expected<void> disable() = 0;
};

}  // namespace mirl
