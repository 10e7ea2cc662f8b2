// Start-up, the setup step, the tray and window behaviour, and the exit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/shell.h"

namespace mirl {

class AppHandle;

// The whole start-up, then the shell's event loop for the life of the
// process. Returns only when the loop ends without ending the process.
int run(Shell& shell);

namespace app {

// Runs once when the loop is ready, after the windows exist. A notice for
// the user (a problem of the start-up) is shown as a notification.
Expected<void> setup(const std::shared_ptr<AppHandle>& app, const std::optional<std::string>& startup_notice);

void show_window(AppHandle& app, std::string_view label);
void on_tray_menu_event(const std::shared_ptr<AppHandle>& app, const std::string& id);
void on_tray_event(AppHandle& app, const TrayEvent& event);
void exit_callback(const std::shared_ptr<AppHandle>& app, const RunEvent& event);

}  // namespace app
}  // namespace mirl
