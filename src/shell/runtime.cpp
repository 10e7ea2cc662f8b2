#include "shell/runtime.h"

#include <gtk/gtk.h>

#include <exception>
#include <string>

#include "shell/bridge.h"
#include "shell/page_scheme.h"
#include "shell/shell_commands.h"

namespace mirl::shell {

Runtime::Runtime() = default;

Runtime::~Runtime() {
  queue->close();
  hook.reset();
  windows.clear();  // before the web context they run in
  tray.reset();
  // The loop may not run again: send the windows' destruction to the display
  // server now, or they would stay on screen.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

void Runtime::create_windows() {
  ViewEnvironment environment{web_context.get(), web_settings.get(), nullptr};
  for (const WindowDefinition& definition : context.windows) {
    auto on_call = [this](Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
      route_call(window, message, reply);
    };
    Window& window = windows.add(std::make_unique<Window>(definition, environment, on_call, states));
    if (environment.first_view == nullptr) environment.first_view = window.view();
    // A hidden window's page waits for the window's first show: most users
    // never open most windows in a run, and every loaded page costs the web
    // process memory and keeps its timers and scripts running all day.
    if (definition.visible) {
      window.load(page_uri(definition.page));
      window.show(definition.focus);
    } else {
      window.load_at_first_show(page_uri(definition.page));
    }
  }
}

void Runtime::route_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto call = receive_page_call(queue, window.label(), message, reply);
  if (!call) return;
  // An exception must not unwind through WebKit's C signal emission.
  try {
    // Only the bridge of the top frame can post, and it serves only the
    // application's pages; this holds even if the view were elsewhere.
    if (!window.shows_own_page()) {
      call->reply.error(call->command + " not allowed: the page in window `" + window.label() +
                        "` is not one of the application's pages");
    } else if (call->command.starts_with("plugin:")) {
      run_shell_command(context.permissions, window, *call);
    } else if (!registrations.dispatcher || !registrations.dispatcher(app, *call)) {
      call->reply.error("Command " + call->command + " not found");
    }
  } catch (const std::exception& e) {
    call->reply.error(e.what());
  }
}

void Runtime::exit_requested(int code) {
  exit_was_requested = true;
  exit_code = code;
  if (registrations.exit_callback) registrations.exit_callback(app, RunEvent{RunEvent::Kind::kExitRequested, code});
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace mirl::shell
