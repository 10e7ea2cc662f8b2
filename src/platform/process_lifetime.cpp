#include "platform/process_lifetime.h"

#include <unistd.h>

#include <cstdlib>

namespace mirl::platform {

namespace {

// Ends the process at once: exit handlers registered earlier and the static
// destructors of the model libraries (which may hang or crash while tearing
// down their threads) never run, and standard I/O buffers are not flushed.
void fast_exit() { _exit(0); }

}  // namespace

void disable_app_nap() {
  // App Nap is macOS's throttling of idle background programs. A Linux desktop
  // does not slow down an ordinary process whose windows are hidden, so the
  // speech model stays as ready as it is without asking for anything.
}

void exit_without_native_destructors() {
  // atexit fails only when it runs out of memory; the process then simply
  // leaves the ordinary way.
  (void)std::atexit(fast_exit);
}

}  // namespace mirl::platform
