// The shell's own page commands ("plugin:<service>|<command>"), run for the
// calling window after the page permission set has granted them. Main thread.
#pragma once

#include "core/app_context.h"
#include "core/page_call.h"
#include "shell/windows.h"

namespace mirl::shell {

// Answers `call` (a "plugin:" command from `caller`'s page): refused unless
// the page comes from the page scheme and `permissions` grants the command
// to the window; "Command {} not found" when granted but not offered here.
void run_shell_command(const PermissionSet& permissions, Window& caller, PageCall& call);

}  // namespace mirl::shell
