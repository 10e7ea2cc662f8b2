// The audio-input layer: the default microphone and named sources of the sound
// server, delivering interleaved sample blocks on the layer's own thread.
// The PulseAudio implementation also serves PipeWire's pulse server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.h"

namespace mirl::platform {

enum class SampleFormat { kI8, kI16, kI24, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

// "I16", "U16", "F32", ... as log lines name the formats.
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::kF32;
};

// One block of interleaved samples, in one of the three kinds callers accept.
using InputBlock = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                std::span<const std::uint16_t>>;
using DataCallback = std::function<void(const InputBlock& block)>;
using ErrorCallback = std::function<void(const std::string& description)>;

// A live input stream. Callbacks run on the layer's own thread; dropping the
// stream stops them (the destructor returns only when no callback runs).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Expected<void> play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Expected<std::string> name() const = 0;
  // The device's own rate and channel count and the sample format it delivers.
  virtual Expected<StreamConfig> default_input_config() const = 0;
  virtual Expected<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The system's default input device; nullptr when there is none.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
  // Whether the sound server answers at all (asked anew): tells a machine
  // without one from a missing or refused device.
  virtual bool server_reachable() { return true; }
};

// The sound server's host (PulseAudio client API).
std::unique_ptr<AudioHost> make_pulse_host();

// Records a named source of the sound server ("@DEFAULT_MONITOR@" for what the
// default sink plays) at a fixed rate and channel count as 32-bit floats.
Expected<std::unique_ptr<InputStream>> open_pulse_source(std::string_view source, std::uint32_t sample_rate,
                                                         std::uint16_t channels, DataCallback on_data,
                                                         ErrorCallback on_error);

// What the sound server offers, read on one connection: whether it answers at
// all (a stopped one does not, within a few seconds), and whether the default
// sink has a monitor source, the system audio that meeting mode records.
struct SoundServerStatus {
  bool reachable = false;
  bool system_audio = false;
};
SoundServerStatus sound_server_status();

// Whether the default sink has a monitor source. Stands in for the
// screen-recording permission.
bool system_audio_available();

}  // namespace mirl::platform
