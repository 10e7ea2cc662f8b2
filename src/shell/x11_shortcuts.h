// The push-to-talk hotkey on X11: passive key grabs on the root window for
// the combination and its NumLock/CapsLock variants, with detectable
// auto-repeat so a held key gives one press and one release. The X
// connection's descriptor is watched from the GLib main loop.
#pragma once

#include <functional>
#include <memory>

#include "core/services.h"
#include "core/shell.h"

namespace mirl::shell {

class X11ShortcutService : public GlobalShortcutService {
 public:
  using Handler = std::function<void(ShortcutState)>;

  // Opens its own connection to the display of DISPLAY; nullptr without one.
  // `handler` runs on the main loop for every press and release of any
  // registered combination.
  static std::unique_ptr<X11ShortcutService> create(Handler handler);
  ~X11ShortcutService() override;

  // Errors: "Unable to register hotkey: Unknown scancode for {code}" (no key
  // code on this keyboard), "Unable to register hotkey: XGrabKey failed for
  // {code}" (another client holds the grab), "HotKey already registered: {}"
  // (also for a second code name of a key already held: MediaPlay and
  // MediaPlayPause are one key on X keyboards).
  Expected<void> register_shortcut(const KeyCombination& combo) override;
  // Releases the grabs; a combination that is not held is left alone.
  Expected<void> unregister_shortcut(const KeyCombination& combo) override;
  bool is_registered(const KeyCombination& combo) const override;

 private:
  struct Impl;
  explicit X11ShortcutService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirl::shell
