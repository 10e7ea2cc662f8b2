/*
 * Starts the headless desktop by running rig.sh with "start", a fresh temporary folder and the
 * named components, then reads the NAME=value lines the script prints and sets each in this
 * process's environment while the rig lives. The destructor restores those variables before
 * running "stop" on the same folder, and a failed start also runs "stop" before throwing. The
 * server lookups read pid files from that folder, and StoppedProcess pauses such a process with
 * SIGSTOP until SIGCONT.
 */
#include "support/rig.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

namespace mirl::test {

namespace {

std::filesystem::path rig_script() { return test_source("rig/rig.sh"); }

}  // namespace

Rig::Rig(std::initializer_list<std::string> components) {
  // dir_ is a member and is constructed before this body runs, so the folder already exists when
  // its path goes to the script.
  std::vector<std::string> argv = {"bash", rig_script().string(), "start", dir_.path().string()};
  argv.insert(argv.end(), components.begin(), components.end());
  CommandResult started;
  {
    // The rig must not inherit a display or sound server of the caller (only
    // while it starts: the values it exports below must outlive this block).
    ScopedEnv no_display("DISPLAY", std::nullopt);
    ScopedEnv no_pulse("PULSE_SERVER", std::nullopt);
    started = run_command(argv);
  }
  // A failed start may have launched some components, and no destructor runs for an object whose
  // constructor throws, so "stop" is run here on the same folder.
  if (started.status != 0) {
    run_command({"bash", rig_script().string(), "stop", dir_.path().string()});
    throw std::runtime_error("the test rig did not start:\n" + started.output);
  }
  std::size_t start = 0;
  // Only complete lines count, so text after the last newline is dropped. A line splits at its
  // first "=", so "A=b=c" gives A → "b=c"; lines without one are skipped, and a repeated name
  // keeps its last value.
  for (std::size_t nl; (nl = started.output.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = started.output.substr(start, nl - start);
    const auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  scoped_.push_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1"));
  for (const auto& [name, value] : env_) scoped_.push_back(std::make_unique<ScopedEnv>(name, value));
}

Rig::~Rig() {
  // The variables are restored before "stop" runs, so the stop script gets the caller's
  // environment and not the rig's.
  scoped_.clear();
  run_command({"bash", rig_script().string(), "stop", dir_.path().string()});
}

std::string Rig::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only standard output comes back; pactl's exit status is not looked at.
  return run_command(argv).output;
}

void Rig::play(const std::filesystem::path& wav, const std::string& sink) const {
  // paplay runs with the rig's exported environment, so it reaches the rig's PulseAudio, and
  // run_command waits for it to exit.
  const CommandResult r = run_command({"paplay", "--device=" + sink, wav.string()});
  if (r.status != 0) throw std::runtime_error("paplay failed for " + wav.string());
}

// Prefers the copy under the dependency prefix and otherwise returns the system path without
// checking that it exists.
std::filesystem::path speech_sample() {
  const char* name = "en-Wikipedia-Ignore_All_Rules.wav";
  const auto in_prefix = std::filesystem::path(MIRL_DEPS_PREFIX) / "samples" / name;
  if (std::filesystem::exists(in_prefix)) return in_prefix;
  return std::filesystem::path("/usr/share/sounds/debian/samples") / name;
}

pid_t Rig::first_server() const {
  // Reads only the first integer in the file; a missing file or non-numeric content throws.
  std::ifstream pids(dir() / "pids");
  pid_t pid = -1;
  if (!(pids >> pid)) throw std::runtime_error("the rig started no process");
  return pid;
}

pid_t Rig::pulse_server() const {
  std::ifstream file(dir() / "pulse/pid");
  pid_t pid = -1;
  if (!(file >> pid)) throw std::runtime_error("the rig started no PulseAudio");
  return pid;
}

void Rig::restart_pulse() const {
  const CommandResult started = run_command({"bash", rig_script().string(), "restart-pulse", dir().string()});
  if (started.status != 0) throw std::runtime_error("PulseAudio did not start again:\n" + started.output);
}

// SIGSTOP cannot be caught or ignored, so the process pauses at once.
StoppedProcess::StoppedProcess(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }

void StoppedProcess::resume() {
  // pid_ becomes -1 afterwards, so a second resume(), including the destructor's, sends nothing.
  if (pid_ > 0) kill(pid_, SIGCONT);
  pid_ = -1;
}

CommandResult Rig::tray(const std::vector<std::string>& args) {
  // Static, so it works with the current environment: it reaches the rig only while some Rig has
  // its variables set.
  std::vector<std::string> argv = {system_python(), test_source("rig/tray.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

}  // namespace mirl::test
