#include "platform/process_lifetime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "platform/log_file.h"
#include "platform/small_file.h"

namespace mirl::platform {

namespace {

constexpr std::size_t kSignals = kTerminationSignals.size();

std::size_t signal_index(int signal_number) {
  const auto* found = std::find(kTerminationSignals.begin(), kTerminationSignals.end(), signal_number);
  return static_cast<std::size_t>(found - kTerminationSignals.begin());
}

// Ends the process at once, with the status exit() was given, once the log
// has the lines written before: exit handlers registered earlier and the
// static destructors of the model libraries (which may hang or crash while
// tearing down their threads) never run, and standard I/O buffers are not
// flushed. The status stays: a failing exit must not read as success. A
// model load still under way says nothing against its file: its marker goes.
void fast_exit(int status, void*) {
  begin_exit();
  drain_log();
  _exit(status);
}

bool is_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

struct StartActions {
  std::once_flag noted;
  std::array<bool, kSignals> ignored{};
};

StartActions& start_actions() {
  static StartActions actions;
  return actions;
}

// --- Termination guards ----------------------------------------------------------
// What the signal handler needs is set up before the handler can run: it may
// only use async-signal-safe calls, so each path is a plain NUL-terminated
// buffer, armed by an atomic flag. A slot keeps its path once written, so a
// handler never reads a path being replaced by another one.

constexpr std::size_t kSlots = 4;
constexpr std::size_t kNoSlot = kSlots;
constexpr std::size_t kPathBytes = 4096;

struct GuardSlot {
  std::array<char, kPathBytes> path{};
  std::atomic<bool> armed{false};
};

struct Guards {
  std::mutex lock;  // guards and watches; never taken by the handler
  // Set once the process is on its way out (by begin_exit, or by the handler
  // of a termination request); a lock-free atomic, so the handler may set it.
  std::atomic<bool> exiting{false};
  std::array<GuardSlot, kSlots> slots;
  int alive = 0;
  std::array<struct sigaction, kSignals> previous{};
  std::array<bool, kSignals> installed{};
};

Guards& guards() {
  static Guards state;
  return state;
}

void unlink_armed() {
  for (GuardSlot& slot : guards().slots) {
    if (slot.armed.load(std::memory_order_acquire)) (void)unlink(slot.path.data());
  }
}

void remove_files_and_end(int signal_number) {
  // Set before the files go: a guard still making its file sees it afterwards
  // and removes the file itself.
  guards().exiting.store(true, std::memory_order_release);
  unlink_armed();
  // Delivered as the earlier action says once this handler returns.
  (void)sigaction(signal_number, &guards().previous[signal_index(signal_number)], nullptr);
  (void)raise(signal_number);
}

bool handler_is_ours(int signal_number) {
  struct sigaction current {};
  (void)sigaction(signal_number, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == remove_files_and_end;
}

// Under the lock: installs the handler for every signal that is not ignored.
// An ordinary exit during a load removes the markers too (a later fast exit
// does it itself).
void install_handler(Guards& g) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { (void)std::atexit(begin_exit); });
  struct sigaction ours {};
  ours.sa_handler = remove_files_and_end;
  sigemptyset(&ours.sa_mask);
  for (std::size_t i = 0; i < kSignals; ++i) {
    struct sigaction current {};
    (void)sigaction(kTerminationSignals[i], nullptr, &current);
    g.installed[i] = !is_ignored(current) && sigaction(kTerminationSignals[i], &ours, &g.previous[i]) == 0;
  }
}

// Under the lock: puts back what was there where the handler still is (a
// request served meanwhile already put it back, and a watch may have set the
// default since).
void uninstall_handler(Guards& g) {
  for (std::size_t i = 0; i < kSignals; ++i) {
    if (g.installed[i] && handler_is_ours(kTerminationSignals[i])) {
      (void)sigaction(kTerminationSignals[i], &g.previous[i], nullptr);
    }
    g.installed[i] = false;
  }
}

std::size_t take_slot(Guards& g, const std::string& path) {
  if (path.size() >= kPathBytes) return kNoSlot;
  // The slot that already holds this path, else an unused one.
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (!g.slots[i].armed.load() && path == g.slots[i].path.data()) return i;
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g.slots[i].path[0] == '\0') {
      std::memcpy(g.slots[i].path.data(), path.c_str(), path.size() + 1);
      return i;
    }
  }
  return kNoSlot;
}

// What /proc/<pid>/stat says of a process: its state (field 3) and its start
// time (field 22). The name in field 2 may hold blanks and parentheses, so
// the fields are counted after its last ')'.
struct ProcessStat {
  char state = '?';
  unsigned long long start_ticks = 0;
};

std::optional<ProcessStat> stat_of(long pid) {
  constexpr std::size_t kMaxStatBytes = 4096;
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes);
  if (!stat) return std::nullopt;
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  ProcessStat out;
  if (!(fields >> out.state)) return std::nullopt;
  std::string field;
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  if (!(fields >> out.start_ticks)) return std::nullopt;
  return out;
}

// A process that has ended keeps its entry until its parent reaps it (a
// zombie, Z), and one being reaped shows X: neither runs any more.
bool has_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

ProcessIdentity own_process() {
  const long pid = static_cast<long>(::getpid());
  const auto stat = stat_of(pid);
  return {pid, stat ? stat->start_ticks : 0};
}

bool is_running(const ProcessIdentity& who) {
  if (who.pid <= 0) return false;
  const auto stat = stat_of(who.pid);
  return stat && stat->start_ticks == who.start_ticks && !has_ended(stat->state);
}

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

void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: children inherit them as their standard streams.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) continue;  // no /dev/null (a bare chroot): nothing to open them on
    // The lowest free number, `fd` itself, unless a lower one is still closed.
    if (opened != fd) {
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
}

void note_start_signal_actions() {
  StartActions& actions = start_actions();
  std::call_once(actions.noted, [&actions] {
    for (std::size_t i = 0; i < kSignals; ++i) {
      struct sigaction current {};
      actions.ignored[i] = sigaction(kTerminationSignals[i], nullptr, &current) == 0 && is_ignored(current);
    }
  });
}

bool ignored_at_start(int signal_number) {
  note_start_signal_actions();
  const std::size_t i = signal_index(signal_number);
  return i < kSignals && start_actions().ignored[i];
}

void end_process_at_next_request(int signal_number) {
  const std::size_t i = signal_index(signal_number);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  Guards& g = guards();
  const std::lock_guard hold(g.lock);
  if (i < kSignals && g.installed[i]) {
    // The guard hands the request on to the default once its files are gone.
    g.previous[i] = fallback;
    if (handler_is_ours(signal_number)) return;
  }
  (void)sigaction(signal_number, &fallback, nullptr);
}

void begin_exit() {
  Guards& g = guards();
  // Under the lock: a guard making its file right now finishes first, and
  // every later one sees the flag.
  const std::lock_guard hold(g.lock);
  g.exiting.store(true, std::memory_order_release);
  unlink_armed();
}

RemoveFileOnTermination::RemoveFileOnTermination(const std::filesystem::path& file,
                                                 const std::function<bool()>& create) {
  Guards& g = guards();
  const std::lock_guard hold(g.lock);
  slot_ = kNoSlot;
  if (g.exiting.load(std::memory_order_acquire)) return;
  active_ = true;
  slot_ = take_slot(g, file.native());
  if (slot_ != kNoSlot) g.slots[slot_].armed.store(true, std::memory_order_release);
  if (g.alive++ == 0) install_handler(g);
  if (create) (void)create();
  // A termination request served on another thread meanwhile may have
  // removed the files before this one was there.
  if (g.exiting.load(std::memory_order_acquire)) (void)unlink(file.c_str());
}

RemoveFileOnTermination::RemoveFileOnTermination(const std::filesystem::path& file)
    : RemoveFileOnTermination(file, {}) {}

RemoveFileOnTermination::~RemoveFileOnTermination() {
  if (!active_) return;
  Guards& g = guards();
  const std::lock_guard hold(g.lock);
  if (slot_ != kNoSlot) g.slots[slot_].armed.store(false, std::memory_order_release);
  if (--g.alive == 0) uninstall_handler(g);
}

}  // namespace mirl::platform
