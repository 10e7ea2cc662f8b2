/*
 * Launches the program binary with a prepared environment and drives it from outside through the
 * hook, its exit status and its log file. The ScopedEnv members change this process's own
 * environment before the child is created, so the child inherits it. The hook connection is opened
 * on first use.
 */
#include "support/mirl_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>
#include <thread>

namespace mirl::test {

MirlProcess::MirlProcess(const std::filesystem::path& home, Processors processors, ChildProcess::Streams streams)
    : home_(home) {
  // These variables must be set before child_ is constructed at the end, because the program takes
  // its environment at start.
  home_env_ = std::make_unique<ScopedEnv>("HOME", home.string());
  data_env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", std::nullopt);
  state_env_ = std::make_unique<ScopedEnv>("XDG_STATE_HOME", std::nullopt);
  config_env_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt);
  hook_env_ = std::make_unique<ScopedEnv>("MIRL_TEST_HOOK", (home / "hook.sock").string());
  if (processors == Processors::kOne) keep_to_one_processor();  // the program inherits it
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIRL_BINARY}, streams);
}

MirlProcess::~MirlProcess() {
  // The hook's socket is closed before the program is ended.
  hook_.reset();
  child_.reset();  // terminates the program if it still runs
}

HookClient& MirlProcess::hook() {
  // The long connect timeout covers the program's startup, before it has created the hook socket.
  if (!hook_) hook_ = std::make_unique<HookClient>(home_ / "hook.sock", std::chrono::seconds(60));
  return *hook_;
}

bool MirlProcess::wait_ready(std::chrono::milliseconds timeout) {
  return hook().wait_loaded({"onboarding", "indicator", "meeting", "settings"}, timeout);
}

std::optional<int> MirlProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    // WNOHANG checks without blocking, so the loop can give up at the deadline; it polls every 10
    // ms.
    const pid_t r = waitpid(child_->pid(), &raw, WNOHANG);
    if (r == child_->pid()) {
      // A killed process is reported as 128 plus the signal number, e.g. SIGKILL (9) gives 137;
      // the status is handed to the ChildProcess because the pid has already been reaped here.
      child_->mark_reaped(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
      return child_->wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void MirlProcess::hold_animations(const std::string& window) {
  // The "hold" operation is answered by the program itself, not by a page script; a refusal throws
  // with its error text.
  const Json held = hook().request({{"op", "hold"}, {"window", window}});
  if (!held.value("ok", false)) throw std::runtime_error(held.value("error", held.dump()));
  // Waits for fonts, stops each CSS animation at its start, then waits through two animation
  // frames so the paused state has been drawn.
  hook().eval(window,
              "await document.fonts.ready;"
              "for (const a of document.getAnimations()) {"
              "  if (a instanceof CSSAnimation) { a.pause(); a.currentTime = 0; }"
              "}"
              "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
              "return null;");
  // The frames reach the screen a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

Json MirlProcess::window(const std::string& label) {
  for (const auto& w : hook().windows()) {
    if (w["label"] == label) return w;
  }
  // JSON null when no window has that label.
  return nullptr;
}

bool MirlProcess::wait_log(const std::string& text, std::chrono::milliseconds timeout) const {
  // Each check rereads the whole log file.
  return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
}

}  // namespace mirl::test
