#include "platform/clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/sigpipe_guard.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace mirl::platform {

namespace {

std::string describe(int error) { return std::system_category().message(error); }

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// xclip on X11 (XWayland included); wl-copy only in a Wayland session without X.
std::vector<std::string> clipboard_command() {
  if (is_set("WAYLAND_DISPLAY") && !is_set("DISPLAY")) return {"wl-copy"};
  return {"xclip", "-selection", "clipboard"};
}

// The tool's start-up state: standard input from `input`, output and error
// inherited, and a clean signal state (our mask or an ignored SIGPIPE must
// not leak into it).
class SpawnSetup {
 public:
  explicit SpawnSetup(int input) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
    posix_spawnattr_init(&attr_);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &pipe);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Expected<void> write_all(int fd, std::string_view data) {
  const SigpipeGuard guard;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(describe(errno));
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<void> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(describe(errno));
  }
  return {};
}

}  // namespace

Expected<void> copy_to_clipboard(std::string_view text) {
  std::vector<std::string> command = clipboard_command();
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Close-on-exec: no other child started meanwhile may keep the write end
  // open, or the tool would never see the end of its input.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(command[0] + " has no stdin");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  pid_t pid = -1;
  {
    const SpawnSetup setup(read_end.get());
    const int rc = posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) return fail(describe(rc));
  }
  read_end.reset();

  const Expected<void> written = write_all(write_end.get(), text);
  write_end.reset();  // end of input: the tool takes the text and goes on serving it by itself
  // Reaped even after a failed write, so no finished child lingers; its exit
  // status says nothing about the clipboard.
  const Expected<void> waited = wait_for(pid);
  if (!written) return written;
  return waited;
}

}  // namespace mirl::platform
