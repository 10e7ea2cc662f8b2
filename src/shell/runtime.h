// Everything the running shell holds, shared by the shell object, the
// application handle and the window callbacks. Main thread, except `queue`,
// `states` and the fields that never change after build().
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <thread>

#include "core/app_context.h"
#include "core/app_handle.h"
#include "core/services.h"
#include "core/shell.h"
#include "platform/audio_input.h"
#include "shell/gobject_ptr.h"
#include "shell/main_queue.h"
#include "shell/notifications.h"
#include "shell/session_end.h"
#include "shell/tray.h"
#include "shell/windows.h"

namespace mirl::shell {

struct Runtime {
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Creates the windows from the configuration, in its order.
  void create_windows();
  // Routes one page call of `window` (main thread).
  void route_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  // Hands an exit request to the exit callback; quits the loop if it returns.
  void exit_requested(int code);

  ShellRegistrations registrations;
  AppContext context;
  std::thread::id main_thread;
  std::shared_ptr<MainQueue> queue = MainQueue::create();
  std::shared_ptr<AppHandle> app;
  std::unique_ptr<SessionEndWatch> session_end;

  std::unique_ptr<GlobalShortcutService> shortcuts;
  std::unique_ptr<LaunchAtLoginService> autostart;
  std::unique_ptr<platform::AudioHost> audio;
  std::unique_ptr<Tray> tray;
  Notifier notifier;

  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitSettings> web_settings;
  WindowStates states;
  WindowSet windows;
  // Test builds: the evaluation hook (type-erased, so that other builds
  // need none of its code).
  std::shared_ptr<void> hook;

  bool exit_was_requested = false;
  int exit_code = 0;
};

// The application handle over a runtime; the runtime must outlive its use.
std::shared_ptr<AppHandle> make_app_handle(Runtime& runtime);

}  // namespace mirl::shell
