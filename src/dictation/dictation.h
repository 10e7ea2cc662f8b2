// Push-to-talk dictation: the shortcut handler, recording from the default
// microphone with a live level, and the worker that turns a released
// recording into typed (or copied) text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/expected.h"
#include "core/shell.h"

namespace mirl {
class AppHandle;
}

namespace mirl::dictation {

inline constexpr std::string_view DICTATION_PROMPT =
    "The user is dictating text to type. Common content includes code, technical terms, function names, "
    "file paths, bullet points, numbered lists, and quoted phrases. Transcribe exactly what is said using "
    "appropriate formatting.";

// An idle recogniser is woken by a throw-away decode at the next press.
inline constexpr std::chrono::seconds kRewarmAfter{45};
// How often the cool-down thread looks whether the recogniser went idle.
inline constexpr std::chrono::seconds kCoolDownCheck{15};
// Longest recording kept, in seconds of device-rate mono audio.
inline constexpr std::size_t kMaxRecordingSeconds = 300;

// The global-shortcut handler: starts or stops the recording.
void on_shortcut_event(const std::shared_ptr<AppHandle>& app, ShortcutState state);

// The handler the program registers: hands each press and release, in the
// order they came, to on_shortcut_event on a thread of the shortcut's own.
// Opening the microphone asks the sound server, which may take seconds to
// answer (or, stopped, never does); the main loop goes on meanwhile.
using ShortcutHandler = std::function<void(const std::shared_ptr<AppHandle>&, ShortcutState)>;
ShortcutHandler queued_shortcut_handler();

// True when recording is (or already was) running.
bool start_recording(const std::shared_ptr<AppHandle>& app);
// True when a recording was stopped, announced ("recording-stopped",
// "processing-started", the recording_stopped event) and handed to the worker.
bool stop_recording(const std::shared_ptr<AppHandle>& app);

// What the worker gets from a released recording.
struct Recording {
  std::vector<float> samples;  // mono, device rate
  std::size_t sample_rate = 48000;
  std::string language;
  AppState::Clock::time_point released;
};

// Trims and decodes 16 kHz samples with the dictation state. Errors are the
// reason codes "no_voice_activity", "whisper_unavailable", "whisper_error",
// "empty_text".
Expected<std::string> transcribe_dictation(const Shared<Mutex<std::optional<whisper::State>>>& whisper_state,
                                           const Shared<Mutex<AppState::Clock::time_point>>& last_model_use,
                                           std::vector<float> samples_16k, std::string_view language,
                                           AppState::Clock::time_point released);

// Frees the dictation state's buffers (the model stays loaded) once the
// recogniser has been idle longer than kRewarmAfter and no recording runs:
// the next press re-warms it, which makes them again. True when it freed them.
bool cool_down(const Shared<Mutex<std::optional<whisper::State>>>& whisper_state,
               const Shared<Mutex<AppState::Clock::time_point>>& last_model_use,
               const Shared<std::atomic<bool>>& is_recording);

// The cool-down thread's body: cool_down every kCoolDownCheck for the life of
// the process.
[[noreturn]] void run_cool_down(Shared<Mutex<std::optional<whisper::State>>> whisper_state,
                                Shared<Mutex<AppState::Clock::time_point>> last_model_use,
                                Shared<std::atomic<bool>> is_recording);

// The worker body: resample, transcribe, type or copy, report. Returns the
// reason code it reported.
std::string run_worker(const std::shared_ptr<AppHandle>& app, Recording recording);

// One load of the speech model: waits for the model file, loads it, warms
// the dictation state up and publishes both. When it fails, "model-load-error"
// is sent and the log says why; a file whose layout is broken is removed, any
// other is kept and loaded again at the next start (see models/model_load.h).
// True when the model is published.
bool load_whisper_model(const std::shared_ptr<AppHandle>& app,
                        Shared<Mutex<std::shared_ptr<whisper::Context>>> whisper_context,
                        Shared<Mutex<std::optional<whisper::State>>> whisper_state);

// The model-loading thread's body: load_whisper_model until a load succeeds.
// After a failure it waits for another file at the model's name (a retry
// fetches one; a model held back is put back there) and announces the next
// load with "model-loading"; the file that failed is not loaded again.
void run_model_loader(const std::shared_ptr<AppHandle>& app,
                      Shared<Mutex<std::shared_ptr<whisper::Context>>> whisper_context,
                      Shared<Mutex<std::optional<whisper::State>>> whisper_state);

}  // namespace mirl::dictation
