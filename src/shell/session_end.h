// The end of the desktop session as the program sees it: a termination
// request (SIGTERM from the session manager at logout or shutdown, SIGHUP when
// its terminal goes, SIGINT from a terminal) or the X server going away. Each
// ends the program the way Quit does, so that a meeting being recorded keeps
// its last words and the log its last lines. Left alone, the first would kill
// the process on the spot and the second would leave through GDK's _exit(1).
#pragma once

#include <glib.h>

#include <array>
#include <functional>
#include <string>

#include "platform/process_lifetime.h"

// Xlib's display, declared as Xlib does: its header's macros stay out of
// every file that includes this one.
typedef struct _XDisplay Display;  // NOLINT(modernize-use-using)

namespace mirl::shell {

class SessionEndWatch {
 public:
  // Runs on the main thread, once, after the reason has been logged; it is
  // expected to end the process. Should it return after the X server has
  // gone, the process ends with status 1: it cannot go on without its display.
  using Quit = std::function<void()>;

  // Watches the signals through the main loop and the connection of `display`
  // (GDK's; may be null). A signal the process was started with ignored stays
  // ignored. One watch at a time: Xlib's connection-loss hook is the whole
  // process's.
  SessionEndWatch(Display* display, Quit quit);
  ~SessionEndWatch();
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

 private:
  struct SignalWatch {
    SessionEndWatch* owner = nullptr;
    int number = 0;
    guint source = 0;
  };

  static gboolean on_signal(gpointer data);
  static void on_connection_lost(Display* display, void* data);
  void stop_watching_signals();
  void quit(const std::string& why);

  Display* display_;
  Quit quit_;
  std::array<SignalWatch, platform::kTerminationSignals.size()> signals_{};
  int (*previous_io_handler_)(Display*) = nullptr;
};

}  // namespace mirl::shell
