// The page permission set the program is built with: which shell commands a
// page of which window may call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_context.h"

namespace mirl {
namespace {

const std::vector<std::string> kWindows = {"indicator", "meeting", "onboarding", "settings"};

TEST(PagePermissions, GrantsWhatThePagesUseToTheirWindowsAndNothingThatChangesAWindowBeyondIt) {
  const AppContext context = app_context();
  const PermissionSet& set = context.permissions;

  // Granted to every one of the four windows alike.
  const char* granted[] = {
      // What the pages call: subscriptions, the indicator's drag, the
      // onboarding window hiding and sizing itself.
      "plugin:event|listen",
      "plugin:window|start_dragging",
      "plugin:window|hide",
      "plugin:window|set_size",
      // The indicator's breathing dot, which the shell draws over its page.
      "plugin:window|set_breathing_dot",
      // The other window changes of the set, and reading a window's state.
      "plugin:window|show",
      "plugin:window|close",
      "plugin:window|set_position",
      "plugin:window|is_visible",
      "plugin:global-shortcut|register",
      "plugin:global-shortcut|unregister",
  };
  // Refused for every window.
  const char* refused[] = {
      "plugin:window|set_title",
      "plugin:window|set_focus",
      "plugin:window|maximize",
      "plugin:window|set_always_on_top",
      "plugin:window|set_fullscreen",
      "plugin:window|set_decorations",
      "plugin:window|destroy",
      "plugin:app|app_hide",
      "plugin:app|set_dock_visibility",
      "plugin:global-shortcut|register_all",
      "plugin:global-shortcut|unregister_all",
      "plugin:autostart|enable",
      "plugin:autostart|disable",
      "plugin:autostart|is_enabled",
      // Near misses of granted names: the match is exact.
      "plugin:window|hide ",
      "plugin:Window|hide",
      "plugin:window|Hide",
      "window|hide",
      "plugin:window|",
      "plugin:window|hide|hide",
      "",
      // Application commands are not shell commands: the set has no say.
      "get_settings",
  };
  for (const std::string& window : kWindows) {
    for (const char* command : granted) {
      EXPECT_TRUE(set.allows(command, window)) << command << " for " << window;
    }
    for (const char* command : refused) {
      EXPECT_FALSE(set.allows(command, window)) << command << " for " << window;
    }
  }

  // Any other window gets nothing, not even what all four get.
  for (const char* label : {"main", "Settings", "settings ", "indicator2", "", "*"}) {
    for (const char* command : granted) EXPECT_FALSE(set.allows(command, label)) << command << " for " << label;
  }
}

}  // namespace
}  // namespace mirl
