#include "shell/session_end.h"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "core/log.h"
#include "platform/log_file.h"

namespace mirl::shell {

namespace {

// GDK's handler for a broken X connection ends the process with _exit(1) on
// the spot. This one returns, so that Xlib goes on to the connection's own
// exit handler: the watch's on GDK's display, the hotkey's and the typist's
// (which only give up their connection) on theirs.
int leave_it_to_the_connection(Display* /*display*/) { return 0; }

}  // namespace

SessionEndWatch::SessionEndWatch(Display* display, Quit quit) : display_(display), quit_(std::move(quit)) {
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const int number = platform::kTerminationSignals[i];
    signals_[i] = {this, number, 0};
    // A signal the program was started with ignored (nohup, a background job)
    // is one the user asked it to survive.
    if (platform::ignored_at_start(number)) continue;
    signals_[i].source = g_unix_signal_add(number, &SessionEndWatch::on_signal, &signals_[i]);
  }
  if (display_ != nullptr) {
    previous_io_handler_ = XSetIOErrorHandler(&leave_it_to_the_connection);
    XSetIOErrorExitHandler(display_, &SessionEndWatch::on_connection_lost, this);
  }
}

SessionEndWatch::~SessionEndWatch() {
  stop_watching_signals();
  if (display_ != nullptr) {
    XSetIOErrorExitHandler(display_, nullptr, nullptr);  // Xlib's default again
    XSetIOErrorHandler(previous_io_handler_);
  }
}

void SessionEndWatch::stop_watching_signals() {
  for (SignalWatch& watch : signals_) {
    if (watch.source == 0) continue;
    g_source_remove(watch.source);
    watch.source = 0;
    // GLib's handler would stay installed and let further requests go
    // unanswered; the default action ends the process, also when a model
    // load's marker guard holds the signal now or puts its action back later.
    platform::end_process_at_next_request(watch.number);
  }
}

void SessionEndWatch::quit(const std::string& why) {
  log_line("Quitting: " + why);
  quit_();
}

gboolean SessionEndWatch::on_signal(gpointer data) {
  const SignalWatch& watch = *static_cast<SignalWatch*>(data);
  SessionEndWatch& self = *watch.owner;
  const int number = watch.number;
  // A second request while the first is being served ends the process at once.
  self.stop_watching_signals();
  self.quit(std::string("received SIG") + sigabbrev_np(number));
  return G_SOURCE_REMOVE;
}

void SessionEndWatch::on_connection_lost(Display* /*display*/, void* data) {
  auto& self = *static_cast<SessionEndWatch*>(data);
  self.stop_watching_signals();
  self.quit("lost the connection to the X server");
  platform::begin_exit();
  platform::drain_log();
  _exit(1);
}

}  // namespace mirl::shell
