// The real `mirl` program started as a user would start it, with HOME in a
// temporary folder, driven from outside: its test hook, its log file, its
// exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/hook_client.h"
#include "support/test_support.h"

namespace mirl::test {

class MirlProcess {
 public:
  // Starts MIRL_BINARY with HOME=`home` (XDG variables unset) and the test
  // hook socket inside it. The rig's environment (DISPLAY, …) is inherited.
  // Tests keep the program to one processor (see keep_to_one_processor);
  // benchmarks measure it on all of them. `streams` are its descriptors 0, 1
  // and 2.
  enum class Processors { kOne, kAll };
  explicit MirlProcess(const std::filesystem::path& home, Processors processors = Processors::kOne,
                       ChildProcess::Streams streams = ChildProcess::Streams::kInherited);
  ~MirlProcess();

  // Connects to the hook (once) and returns it.
  HookClient& hook();
  // The hook's description of window `label` (visible, x, y, width, height,
  // focused, breathing_dot), or null when there is none.
  Json window(const std::string& label);
  // Brings page `window` to rest for a picture: fonts loaded, every looping
  // CSS animation (blinking) and what the shell animates over the page (the
  // breathing dot) held at their start, two frames drawn.
  void hold_animations(const std::string& window);
  // Waits until all four windows have loaded their pages (hidden windows load
  // theirs when they are first shown).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return child_->pid(); }

  std::filesystem::path support_dir() const { return home_ / ".local/share/Mirl"; }
  std::filesystem::path log_file() const { return home_ / ".local/state/Mirl/mirl.log"; }
  std::string log() const { return read_file(log_file()); }
  // Waits until the log holds `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::filesystem::path home_;
  std::unique_ptr<ScopedEnv> home_env_, data_env_, state_env_, config_env_, hook_env_;
  std::unique_ptr<ChildProcess> child_;
  std::unique_ptr<HookClient> hook_;
};

}  // namespace mirl::test
