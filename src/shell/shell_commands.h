// The shell's own page commands ("plugin:<service>|<command>"), run for the
// calling window after the page permission set has granted them. Main thread.
#pragma once

#include "core/app_context.h"
#include "core/page_call.h"
#include "shell/windows.h"

namespace mirl::shell {

// Answers `call` (a "plugin:" command from `caller`'s own page): refused
// unless `permissions` grants the command to the window; "Command {} not
// found" when granted but not offered here.
void run_shell_command(const PermissionSet& permissions, Window& caller, PageCall& call);

// Window sizes and positions from a page, in logical pixels: rounded and held
// to what a window on any display can be (a page may ask for 3e9 or 1e300;
// NaN counts as 0). A size is further held to the window's monitor.
inline constexpr int kMaxWindowExtent = 16384;
int window_size(double points);      // 1 to kMaxWindowExtent
int window_position(double points);  // -kMaxWindowExtent to kMaxWindowExtent

}  // namespace mirl::shell
