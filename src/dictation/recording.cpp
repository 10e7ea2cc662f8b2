// Push-to-talk recording: start and stop, one at a time, on the shortcut's
// own thread; the microphone callbacks on the audio thread; the level meter,
// the re-warm and the cool-down on threads of their own.

#include <algorithm>
#include <cmath>
#include <thread>
#include <type_traits>

#include "core/app_handle.h"
#include "core/log.h"
#include "core/support_dir.h"
#include "core/task_runtime.h"
#include "core/threads.h"
#include "dictation/audio.h"
#include "dictation/dictation.h"
#include "models/model_load.h"
#include "platform/audio_input.h"

namespace mirl::dictation {

namespace {

constexpr auto kLevelInterval = std::chrono::milliseconds(50);
constexpr float kLevelGain = 25.0f;

constexpr const char* kStillLoading = "Mirl is still loading its speech model. Try again in a moment.";
constexpr const char* kNeedsMicrophone =
    "Mirl needs Microphone access to record. Open your desktop's sound settings to grant it.";
constexpr const char* kNoSoundServer =
    "Mirl cannot record: no sound server answers. Start PulseAudio or PipeWire, then press the shortcut again.";

// What a press does while no model is loaded, and what the user is told. A
// press while the model loads only has to wait; once its download has
// failed, waiting brings nothing, and the user hears why and what helps. A
// model held back (its load ended the program) is what a press asks for: it
// is put back, and the loader loads it again.
std::string press_without_model(const AppState& state) {
  const models::GuardedModel model = models::speech_model(models::support_dir());
  if (models::is_held_back(model)) {
    if (auto back = models::put_back(model); !back) {
      log_line("[dictation] " + back.error());
      return "Mirl cannot load its speech model again: " + back.error() + ".";
    }
    return "Mirl is loading its speech model again; loading it ended Mirl before, likely for lack of memory. Try "
           "again in a moment.";
  }
  if (auto failed = *state.speech_model_download_error->lock()) {
    return "Mirl's speech model is not available: its download failed (" + *failed +
           "). Quit Mirl and start it again to retry the download.";
  }
  return kStillLoading;
}

// Without a sound server no device can be opened: asking for a permission
// would send the user to the wrong place.
void tell_why_recording_failed(const std::shared_ptr<AppHandle>& app, const std::string& error) {
  if (!app->audio_host().server_reachable()) {
    log_line("[dictation] no sound server answers (" + error + ")");
    app->notify(kNoSoundServer);
    return;
  }
  log_line("[dictation] " + error);
  app->notify(kNeedsMicrophone);
  app->emit("permission-needed", "microphone");
}

struct OpenMicrophone {
  std::unique_ptr<platform::InputStream> stream;
  std::uint32_t sample_rate = 0;
  std::string device_name;
};

bool supported(platform::SampleFormat f) {
  using F = platform::SampleFormat;
  return f == F::kF32 || f == F::kI16 || f == F::kU16;
}

// Appends each delivered block, folded to mono, while the buffer is below the
// cap; audio after the cap is dropped while the recording goes on.
platform::DataCallback buffer_writer(Shared<Mutex<std::vector<float>>> buffer, std::size_t cap, unsigned channels) {
  return [buffer = std::move(buffer), cap, channels](const platform::InputBlock& block) {
    std::visit(
        [&](auto samples) {
          auto guard = buffer->lock();
          if (guard->size() < cap) audio::push_mono(*guard, samples, channels);
        },
        block);
  };
}

Expected<OpenMicrophone> open_microphone(AppHandle& app) {
  AppState& state = app.state();
  std::unique_ptr<platform::InputDevice> device = app.audio_host().default_input_device();
  if (!device) return fail("No input device available");
  auto config = device->default_input_config();
  if (!config) return fail("Could not get default input config: " + config.error());
  if (!supported(config->format)) {
    return fail("Unsupported sample format " + std::string(platform::format_name(config->format)));
  }
  const std::size_t cap = std::size_t{config->sample_rate} * kMaxRecordingSeconds;
  auto stream = device->build_input_stream(
      *config, buffer_writer(state.audio_buffer, cap, config->channels),
      [](const std::string& error) { log_line("[dictation] stream error: " + error); });
  if (!stream) return fail("Failed to build audio stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) return fail("Failed to start audio stream: " + played.error());
  auto name = device->name();
  return OpenMicrophone{std::move(*stream), config->sample_rate, name ? *name : "unknown device"};
}

void run_level_meter(std::shared_ptr<AppHandle> app, Shared<std::atomic<bool>> is_recording,
                     Shared<Mutex<std::vector<float>>> buffer, std::size_t window) {
  if (!is_recording->load(std::memory_order_acquire)) return;
  do {
    std::this_thread::sleep_for(kLevelInterval);
    float level = 0.0f;
    {
      auto guard = buffer->lock();
      const std::size_t n = std::min(guard->size(), window);
      if (n > 0) {
        level = kLevelGain * audio::rms(std::span<const float>(guard->data() + guard->size() - n, n));
        if (std::isnan(level) || level > 1.0f) level = 1.0f;
      }
    }
    app->emit("volume-level", level);
  } while (is_recording->load(std::memory_order_acquire));
}

bool idle_too_long(AppState::Clock::time_point last_use) {
  return AppState::Clock::now() - last_use > kRewarmAfter;
}

void run_rewarm(Shared<Mutex<std::optional<whisper::State>>> whisper_state,
                Shared<Mutex<AppState::Clock::time_point>> last_model_use) {
  auto state = whisper_state->lock();
  if (!idle_too_long(*last_model_use->lock())) return;  // a decode ran meanwhile
  if (!state->has_value()) return;
  whisper::warm_up(**state);
  *last_model_use->lock() = AppState::Clock::now();
}

}  // namespace

bool cool_down(const Shared<Mutex<std::optional<whisper::State>>>& whisper_state,
               const Shared<Mutex<AppState::Clock::time_point>>& last_model_use,
               const Shared<std::atomic<bool>>& is_recording) {
  auto state = whisper_state->lock();
  if (!state->has_value() || !(*state)->resident()) return false;
  if (!idle_too_long(*last_model_use->lock()) || is_recording->load(std::memory_order_acquire)) return false;
  (*state)->release();
  log_line("[dictation] recogniser idle: its buffers are freed until the next press");
  return true;
}

void run_cool_down(Shared<Mutex<std::optional<whisper::State>>> whisper_state,
                   Shared<Mutex<AppState::Clock::time_point>> last_model_use,
                   Shared<std::atomic<bool>> is_recording) {
  for (;;) {
    std::this_thread::sleep_for(kCoolDownCheck);
    (void)cool_down(whisper_state, last_model_use, is_recording);
  }
}

bool start_recording(const std::shared_ptr<AppHandle>& app) {
  AppState& state = app->state();
  if (state.is_recording->load()) return true;
  if (!*state.whisper_context->lock()) {
    log_line("[dictation] model not loaded yet");
    app->notify(press_without_model(state));
    return false;
  }
  state.audio_buffer->lock()->clear();

  auto mic = open_microphone(*app);
  if (!mic) {
    tell_why_recording_failed(app, mic.error());
    return false;
  }
  *state.mic_stream->lock() = SendStream{std::move(mic->stream)};
  state.sample_rate->store(mic->sample_rate, std::memory_order_release);
  state.is_recording->store(true, std::memory_order_release);
  log_line("[dictation] recording from " + mic->device_name + " @ " + std::to_string(mic->sample_rate) + "Hz");

  if (idle_too_long(*state.last_model_use->lock())) {
    if (!try_spawn_detached([ws = state.whisper_state, lu = state.last_model_use] { run_rewarm(ws, lu); })) {
      log_line("[dictation] could not start the re-warm thread");
    }
  }
  const std::size_t window = mic->sample_rate / 10;  // the last 100 ms
  if (!try_spawn_detached([app, rec = state.is_recording, buf = state.audio_buffer, window] {
        run_level_meter(app, rec, buf, window);
      })) {
    log_line("[dictation] could not start the level meter");
  }
  return true;
}

bool stop_recording(const std::shared_ptr<AppHandle>& app) {
  AppState& state = app->state();
  if (!state.is_recording->exchange(false, std::memory_order_acq_rel)) return false;
  const auto released = AppState::Clock::now();
  {
    auto stream = state.mic_stream->lock();
    stream->reset();  // capture stops here
  }
  Recording recording;
  recording.released = released;
  {
    auto buffer = state.audio_buffer->lock();
    recording.samples = std::move(*buffer);
    buffer->clear();
  }
  recording.sample_rate = state.sample_rate->load(std::memory_order_acquire);
  recording.language = state.app_settings->lock()->language;

  // Announced before the worker exists: a quick worker (no voice, say) would
  // otherwise report its completion ahead of these, and the indicator would
  // stay in its processing look.
  app->emit("recording-stopped", nullptr);
  app->emit("processing-started", nullptr);
  app->track("recording_stopped");
  if (!try_spawn_detached([app, rec = std::move(recording)]() mutable { run_worker(app, std::move(rec)); })) {
    // Without a worker the recording is lost; let the indicator go idle.
    log_line("[dictation] could not start the transcription worker");
    app->emit("processing-complete", nullptr);
  }
  return true;
}

void on_shortcut_event(const std::shared_ptr<AppHandle>& app, ShortcutState state) {
  if (state == ShortcutState::kPressed) {
    if (!start_recording(app)) return;
    app->show_window("indicator", /*focus=*/false);
    app->emit("recording-started", nullptr);
    app->track("recording_started");
  } else {
    stop_recording(app);
  }
}

ShortcutHandler queued_shortcut_handler() {
  auto queue = std::make_shared<tasks::SerialQueue>();
  return [queue](const std::shared_ptr<AppHandle>& app, ShortcutState state) {
    queue->post([app, state] { on_shortcut_event(app, state); },
                [](const std::string& failure) { log_line("[dictation] shortcut event lost: " + failure); });
  };
}

}  // namespace mirl::dictation
