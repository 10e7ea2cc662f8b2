#include "platform/permissions.h"

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/audio_input.h"
#include "platform/typing.h"

extern char** environ;

namespace mirl::platform {

namespace {

using namespace std::chrono_literals;

// Long enough for a sound server that asks the user about the microphone to
// see a stream running.
constexpr auto kMicrophoneProbe = 200ms;

// Where the user looks after each permission: the sound settings for the two
// audio permissions, the desktop's accessibility panel for typing.
struct SettingsCommand {
  std::string_view permission;
  std::array<const char*, 2> argv;
};
constexpr std::array<SettingsCommand, 3> kSettings = {{
    {"microphone", {"pavucontrol", "--tab=4"}},        // input devices
    {"screen_recording", {"pavucontrol", "--tab=3"}},  // output devices: what the system plays
    {"accessibility", {"gnome-control-center", "universal-access"}},
}};

// Collects the settings program's exit status on a thread of its own, so the
// caller need not wait and no finished child stays behind as a zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until the program ends.
  }
}

}  // namespace

Json check_permissions() {
  const SoundServerStatus sound = sound_server_status();
  Json result = Json::object();
  result["accessibility"] = accessibility_trusted();
  result["screen_recording"] = sound.system_audio;
  result["sound_server"] = sound.reachable;
  return result;
}

bool request_microphone(AudioHost& host) {
  const std::unique_ptr<InputDevice> device = host.default_input_device();
  if (!device) return false;
  const Expected<StreamConfig> config = device->default_input_config();
  if (!config) return false;
  const StreamConfig f32{config->channels, config->sample_rate, SampleFormat::kF32};
  Expected<std::unique_ptr<InputStream>> stream =
      device->build_input_stream(f32, [](const InputBlock&) {}, [](const std::string&) {});
  if (!stream) return false;
  // A stream that does not start has still asked for the device.
  (void)(*stream)->play();
  std::this_thread::sleep_for(kMicrophoneProbe);
  return true;
}

Expected<void> open_permission_settings(std::string_view permission) {
  for (const SettingsCommand& entry : kSettings) {
    if (entry.permission != permission) continue;
    std::array<char*, 3> argv = {const_cast<char*>(entry.argv[0]), const_cast<char*>(entry.argv[1]), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return fail(std::system_category().message(rc));
    reap_in_background(pid);
    return {};
  }
  return fail("Unknown permission: " + std::string(permission));
}

}  // namespace mirl::platform
