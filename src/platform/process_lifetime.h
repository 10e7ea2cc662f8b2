// How the process lives and ends: staying out of power-saving throttling,
// leaving without running native destructors, and the termination requests.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>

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

// A running process as the kernel tells it apart: its id and its start time
// (in clock ticks since boot), since ids are reused once a process is gone.
struct ProcessIdentity {
  long pid = 0;
  unsigned long long start_ticks = 0;
  bool operator==(const ProcessIdentity&) const = default;
};
// This process.
ProcessIdentity own_process();
// Whether the process `who` names is still running (the same id started at
// the same time, and not ended: one killed but not yet reaped by its parent
// has not); false when that cannot be read.
bool is_running(const ProcessIdentity& who);

// Opens /dev/null at each of the standard descriptors 0, 1 and 2 that is not
// open (0 for reading, 1 and 2 for writing), as a program started with
// `<&- >&- 2>&-` finds them. Otherwise the first files the program opens
// take those numbers, and standard error would be the lock or the log file
// itself. main calls it first, before anything opens a descriptor.
void open_missing_standard_streams();

// Notes which termination signals the process was started with ignored
// (`nohup` ignores SIGHUP, a shell's background job SIGINT): those the user
// asked to survive. main calls it first, before GLib or a guard installs a
// handler; only the first call (of this or of ignored_at_start) notes.
void note_start_signal_actions();
bool ignored_at_start(int signal_number);

// For a watch that stops serving termination requests through a handler of
// its own: the next such signal ends the process at once. A guard alive now
// still removes its files first.
void end_process_at_next_request(int signal_number);

// The process is on its way out (the exit step, a fatal start-up error, the
// fast exit): removes the file of every guard alive now, and from now on no
// guard makes one. Marker files must only outlive a crash, so a load that
// starts while the process ends marks nothing. Any thread; idempotent.
void begin_exit();

// While it lives, a termination request (kTerminationSignals) removes the file,
// then goes on to the action the first guard found (the default ends the
// process, the shell's ends it as Quit does); an exit of the process removes
// it too. A signal that is ignored stays ignored. For marker files that must
// only outlive a crash. Several may live at once, on any threads (a few files
// at most: the model loads).
class RemoveFileOnTermination {
 public:
  // Guards `file`, which `create` makes (true when it did). `create` runs
  // while the guard is being set up, so no exit can slip in between: once
  // begin_exit has run it is not called at all, and a termination request
  // that comes meanwhile still removes what it made.
  RemoveFileOnTermination(const std::filesystem::path& file, const std::function<bool()>& create);
  // Guards a file that is already there.
  explicit RemoveFileOnTermination(const std::filesystem::path& file);
  ~RemoveFileOnTermination();
  RemoveFileOnTermination(const RemoveFileOnTermination&) = delete;
  RemoveFileOnTermination& operator=(const RemoveFileOnTermination&) = delete;

  // False when the process was already exiting: nothing was made or guarded.
  bool active() const { return active_; }

 private:
  std::size_t slot_;
  bool active_ = false;
};

}  // namespace mirl::platform
