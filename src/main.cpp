// Mirl: hold the shortcut, speak, release; the text is typed where you are.
#include "core/app.h"
#include "platform/process_lifetime.h"
#include "shell/gtk_shell.h"

int main() {
  // Before anything opens a descriptor.
  mirl::platform::open_missing_standard_streams();
  // Before GLib or anything else installs a signal handler.
  mirl::platform::note_start_signal_actions();
  auto shell = mirl::make_gtk_shell();
  return mirl::run(*shell);
}
