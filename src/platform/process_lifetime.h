// How the process lives and ends: staying out of power-saving throttling and
// leaving without running native destructors.
#pragma once

#include <array>
#include <csignal>
#include <filesystem>

namespace mirl::platform {

// macOS puts idle background programs into App Nap; Linux desktops have no
// such throttling for ordinary processes, so there is nothing to do here.
void disable_app_nap();

// The requests to end the program a desktop sends: SIGTERM at logout or
// shutdown, SIGINT from a terminal, SIGHUP when the terminal goes.
inline constexpr std::array<int, 3> kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Registers an exit handler that ends the process at once (`_exit`) with the
// status the exit was given, skipping later exit handlers and static
// destructors of the model libraries, once the log has what was written
// before. Each call adds one registration.
void exit_without_native_destructors();

// While it lives, a termination request (kTerminationSignals) removes the file, then goes on to the action the guard
// found: the default ends the process, the shell's ends it as Quit does. For
// marker files that must only outlive a crash. One at a time; not
// thread-safe against another guard.
class RemoveFileOnTermination {
 public:
  explicit RemoveFileOnTermination(const std::filesystem::path& file);
  ~RemoveFileOnTermination();
  RemoveFileOnTermination(const RemoveFileOnTermination&) = delete;
  RemoveFileOnTermination& operator=(const RemoveFileOnTermination&) = delete;
};

}  // namespace mirl::platform
