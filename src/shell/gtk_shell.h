// The desktop shell on GTK 3 and WebKitGTK: windows hosting the pages, the
// page scheme, the script bridge, tray, notifications, the X11 push-to-talk
// hotkey and XDG launch at login.
#pragma once

#include <memory>

#include "core/shell.h"

namespace mirl {

std::unique_ptr<Shell> make_gtk_shell();

}  // namespace mirl
