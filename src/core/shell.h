// The desktop shell as the core sees it: an application builder that takes
// the registrations of start-up, and an event loop. The GTK/WebKit shell
// implements it (src/shell); nothing here names a toolkit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_context.h"
#include "core/expected.h"
#include "core/page_call.h"
#include "core/shortcut.h"

namespace mirl {

class AppHandle;
struct AppState;

enum class ShortcutState { kPressed, kReleased };

// What the event loop reports to the exit callback.
struct RunEvent {
  enum class Kind {
    kReady,          // the loop runs; windows exist, the setup step has run
    kExitRequested,  // an exit request (the tray's Quit), with its code
    kExit,           // the loop has ended without an exit request
  };
  Kind kind;
  int code = 0;
};

struct ShellRegistrations {
  std::shared_ptr<AppState> state;
  // The push-to-talk combination to register when the application is built;
  // press and release go to on_shortcut whatever combination fired.
  std::optional<KeyCombination> shortcut;
  std::function<void(const std::shared_ptr<AppHandle>&, ShortcutState)> on_shortcut;
  // Runs once when the loop is ready, after the windows have been created.
  // An error stops the program with the shell's setup-failure message.
  std::function<Expected<void>(const std::shared_ptr<AppHandle>&)> setup;
  // Application commands: takes the call and returns true, or returns false
  // for a name it does not know (the shell then answers "Command {} not found").
  // Shell commands ("plugin:…") never reach it. Main thread.
  std::function<bool(const std::shared_ptr<AppHandle>&, PageCall&)> dispatcher;
  std::function<void(const std::shared_ptr<AppHandle>&, const RunEvent&)> exit_callback;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Creates the event loop and the services. A shortcut the system refuses is
  // reported in the result's `shortcut_error` but does not fail the build.
  struct Built {
    std::optional<std::string> shortcut_error;
  };
  virtual Expected<Built> build(ShellRegistrations registrations, AppContext context) = 0;
  // Runs the event loop on the calling (main) thread until the process ends
  // or the loop quits; returns the loop's exit code.
  virtual int run() = 0;
};

// Tray icon and menu.
struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  enum class Button { kLeft, kRight, kMiddle };
  enum class ButtonState { kUp, kDown };
  Kind kind = Kind::kClick;
  Button button = Button::kLeft;
  ButtonState state = ButtonState::kUp;
};

struct TrayConfig {
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  std::function<void(const std::string& id)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

}  // namespace mirl
