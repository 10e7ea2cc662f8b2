// The headless desktop of tests/rig/rig.sh for one test: private X server,
// window manager, session bus and PulseAudio, started for this process and
// stopped at the end of the scope. The client environment (DISPLAY,
// PULSE_SERVER, ...) is set in this process while the rig lives.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace mirl::test {

class Rig {
 public:
  // Components as rig.sh names them: "x", "x-noxtest", "wm", "wm-nocomp", "dbus", "pulse", "pulse-nosink",
  // "notify", "notify-stuck", "notify-closing", "sni".
  explicit Rig(std::initializer_list<std::string> components);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  // Environment values the rig exported (DISPLAY, PULSE_SERVER, ...).
  const std::map<std::string, std::string>& env() const { return env_; }

  // pactl against the rig's PulseAudio; returns its standard output.
  std::string pactl(const std::vector<std::string>& args) const;
  // Plays a WAV file into a sink ("mic_sink" speaks into the microphone,
  // "speakers" is the system audio); returns once playback has ended.
  void play(const std::filesystem::path& wav, const std::string& sink) const;
  // tests/rig/tray.py against the rig's StatusNotifierWatcher: "wait <s>",
  // "items", "click <label>", "props".
  static CommandResult tray(const std::vector<std::string>& args);
  // The server of the first component named to the constructor: Xvfb for
  // "x", PulseAudio for "pulse". Tests kill it to take it away, or stop it.
  pid_t first_server() const;
  // The PulseAudio server of "pulse" or "pulse-nosink", and a new one started
  // as it was (same socket, same devices) after a test took it away.
  pid_t pulse_server() const;
  void restart_pulse() const;

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// Holds a process stopped (SIGSTOP) until resume() or the end of the scope,
// however the scope ends. A stopped server takes connections and answers
// nothing: a stuck service.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid);
  ~StoppedProcess() { resume(); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  void resume();

 private:
  pid_t pid_;
};

// A speech recording shipped with Debian's whisper.cpp tools (16 kHz mono).
std::filesystem::path speech_sample();

}  // namespace mirl::test
