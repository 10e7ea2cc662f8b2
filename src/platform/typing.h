// Typing text into the focused application, and whether that is possible.
#pragma once

#include <string_view>

#include "core/expected.h"

namespace mirl::platform {

// Trusted to type: an X display is reachable and offers the XTEST extension.
// A Wayland-only session is not trusted (the clipboard fallback runs there).
bool accessibility_trusted();

// Types `text` (UTF-8) as Unicode characters, whatever the keyboard layout.
// Waits until the user has let go of the modifier keys first. Error texts:
// "the application does not have the permission to simulate input",
// "no connection could be established: ({})", "simulating input failed: ({})",
// "you tried to simulate invalid input: ({})".
Expected<void> type_text_sync(std::string_view text);

// There is no system prompt on Linux: this only reports the trust state.
bool prompt_for_accessibility();

}  // namespace mirl::platform
