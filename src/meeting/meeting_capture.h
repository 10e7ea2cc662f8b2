// Meeting capture: the system's audio output and the default microphone
// together, as 16 kHz mono floats in three shared buffers that the meeting
// thread drains.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/expected.h"
#include "core/mutex.h"

namespace mirl::platform {
class AudioHost;
}

namespace mirl::meeting_capture {

using Buffer = std::shared_ptr<Mutex<std::vector<float>>>;
using Flag = std::shared_ptr<std::atomic<bool>>;
// How the capture first lost a stream since it started, for the user:
// "the system audio stream ended (Connection terminated)". Empty while none
// was lost.
using LostAudio = std::shared_ptr<Mutex<std::optional<std::string>>>;

// The capture controller: one per process, kept in AppState::meeting_capture.
// `running` is written only while the caller holds that handle's lock.
class MeetingAudioCapture {
 public:
  // `microphones` provides the default input device for the microphone stream.
  explicit MeetingAudioCapture(std::shared_ptr<platform::AudioHost> microphones);
  ~MeetingAudioCapture();
  MeetingAudioCapture(const MeetingAudioCapture&) = delete;
  MeetingAudioCapture& operator=(const MeetingAudioCapture&) = delete;

  // Sets `running`, empties the buffers and starts the capture thread.
  // Error: "Already capturing".
  Expected<void> start_capture();
  // Clears `running` (one atomic swap). Error: "Not capturing".
  Expected<void> stop_capture();
  bool is_running() const;

  Flag running;
  Buffer mixed_buffer;
  Buffer system_buffer;
  Buffer mic_buffer;
  LostAudio lost_audio;  // emptied by start_capture

 private:
  std::shared_ptr<platform::AudioHost> microphones_;
  std::thread capture_thread_;  // joined before the next start
};

namespace platform {

// The capture thread's body: opens the system-audio stream (the default
// output's monitor at 16 kHz mono) and the microphone stream, watches
// `running` every 500 ms, then closes both. A stream that the sound server
// ends meanwhile (the server went away, the device was removed) is noted in
// `lost_audio` and opened again at each watch until it is back.
void capture_system_audio(Flag running, Buffer mixed_buffer, Buffer system_buffer, Buffer mic_buffer,
                          LostAudio lost_audio, std::shared_ptr<mirl::platform::AudioHost> microphones);

}  // namespace platform
}  // namespace mirl::meeting_capture
