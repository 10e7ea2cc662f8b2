#include "platform/process_lifetime.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/log_file.h"

namespace mirl::platform {

namespace {

// Ends the process at once, with the status exit() was given, once the log
// has the lines written before: exit handlers registered earlier and the
// static destructors of the model libraries (which may hang or crash while
// tearing down their threads) never run, and standard I/O buffers are not
// flushed. The status stays: a failing exit must not read as success.
void fast_exit(int status, void*) {
  drain_log();
  _exit(status);
}

// What the signal handler needs, set up before the handler is installed: a
// handler may only use async-signal-safe calls, so the path is a plain
// NUL-terminated buffer and the earlier actions are kept to restore them.
struct TerminationGuardState {
  std::array<char, 4096> path{};
  std::array<struct sigaction, kTerminationSignals.size()> previous{};
};

TerminationGuardState& guard_state() {
  static TerminationGuardState state;
  return state;
}

void remove_file_and_end(int signal_number) {
  TerminationGuardState& state = guard_state();
  (void)unlink(state.path.data());
  for (std::size_t i = 0; i < kTerminationSignals.size(); ++i) {
    if (kTerminationSignals[i] == signal_number) (void)sigaction(signal_number, &state.previous[i], nullptr);
  }
  (void)raise(signal_number);  // delivered as the earlier action says once this handler returns
}

}  // namespace

void disable_app_nap() {
  // App Nap is macOS's throttling of idle background programs. A Linux desktop
  // does not slow down an ordinary process whose windows are hidden, so the
  // speech model stays as ready as it is without asking for anything.
}

void exit_without_native_destructors() {
  // Registration fails only when it runs out of memory; the process then
  // simply leaves the ordinary way. on_exit (unlike atexit) hands over the
  // status.
  (void)on_exit(fast_exit, nullptr);
}

RemoveFileOnTermination::RemoveFileOnTermination(const std::filesystem::path& file) {
  TerminationGuardState& state = guard_state();
  const std::string& text = file.native();
  const std::size_t length = std::min(text.size(), state.path.size() - 1);
  std::memcpy(state.path.data(), text.data(), length);
  state.path[length] = '\0';
  struct sigaction action {};
  action.sa_handler = remove_file_and_end;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kTerminationSignals.size(); ++i) {
    (void)sigaction(kTerminationSignals[i], &action, &state.previous[i]);
  }
}

RemoveFileOnTermination::~RemoveFileOnTermination() {
  TerminationGuardState& state = guard_state();
  for (std::size_t i = 0; i < kTerminationSignals.size(); ++i) {
    (void)sigaction(kTerminationSignals[i], &state.previous[i], nullptr);
  }
}

}  // namespace mirl::platform
