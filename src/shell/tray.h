// The tray icon and its menu: a StatusNotifierItem through
// libayatana-appindicator3 (an XEmbed icon when no watcher runs). Main thread.
#pragma once

#include <memory>

#include "core/app_context.h"
#include "core/expected.h"
#include "core/shell.h"

namespace mirl::shell {

class Tray {
 public:
  // Shows the icon with the menu items in order; every item enabled, none
  // with an accelerator. Menu choices call config.on_menu with the item id.
  static Expected<std::unique_ptr<Tray>> create(const Icon& icon, TrayConfig config);
  ~Tray();

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirl::shell
