// The general clipboard, through a clipboard tool child process (xclip on X11,
// wl-copy on Wayland) that keeps serving the text after we are gone.
#pragma once

#include <string_view>

#include "core/expected.h"

namespace mirl::platform {

// Feeds `text` to the tool's standard input and waits for it; the tool's exit
// status is not examined. Errors: the system's description, or "{tool} has no stdin".
Expected<void> copy_to_clipboard(std::string_view text);

}  // namespace mirl::platform
