// The three permissions the program needs and where the user grants them.
// On Linux: "accessibility" is an X display with XTEST (typing), "microphone"
// the default input device, "screen_recording" the default sink's monitor
// (the system audio of meetings).
#pragma once

#include <string_view>

#include "core/expected.h"
#include "core/json.h"

namespace mirl::platform {

class AudioHost;

// {"accessibility": bool, "screen_recording": bool, "sound_server": bool}:
// without a sound server that answers, neither audio permission can be
// granted, and the user has to be told that instead.
Json check_permissions();

// Opens the default microphone for 200 ms; false when no stream can be built.
bool request_microphone(AudioHost& host);

// Starts the desktop's settings program for the permission. Errors:
// "Unknown permission: {}" or the system's description when it cannot start.
Expected<void> open_permission_settings(std::string_view permission);

}  // namespace mirl::platform
