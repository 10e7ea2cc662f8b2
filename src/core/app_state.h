// AppState: the one record of shared mutable state. Every field is a
// reference-counted handle; threads receive clones of the handles they use.
// Mutexes are taken one at a time, except in the documented orders:
// whisper_state before last_model_use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/settings.h"
#include "dictation/whisper.h"
#include "meeting/db.h"
#include "meeting/meeting_capture.h"
#include "meeting/summarizer.h"
#include "platform/audio_input.h"

namespace mirl {

// Owner of the open dictation microphone stream; dropping it stops capture.
struct SendStream {
  std::unique_ptr<platform::InputStream> stream;
};

template <typename T>
using Shared = std::shared_ptr<T>;

struct AppState {
  using Clock = std::chrono::steady_clock;

  // The loaded speech model; empty until the model-loading thread publishes it.
  Shared<Mutex<std::shared_ptr<whisper::Context>>> whisper_context =
      std::make_shared<Mutex<std::shared_ptr<whisper::Context>>>();
  // Why the speech model's last download failed; empty until one fails, and
  // again while a new one runs. A press then says the model is not coming.
  Shared<Mutex<std::optional<std::string>>> speech_model_download_error =
      std::make_shared<Mutex<std::optional<std::string>>>();
  // The last load of the speech model failed (set by the model-loading
  // thread, cleared when a load succeeds): a retry fetches the file again.
  Shared<std::atomic<bool>> speech_model_load_failed = std::make_shared<std::atomic<bool>>(false);
  // The same for the summary model, whose loads the summaries ask for.
  Shared<std::atomic<bool>> summary_model_load_failed = std::make_shared<std::atomic<bool>>(false);
  // The dictation recogniser state.
  Shared<Mutex<std::optional<whisper::State>>> whisper_state =
      std::make_shared<Mutex<std::optional<whisper::State>>>();
  // When the dictation recogniser last ran (launch time at start).
  Shared<Mutex<Clock::time_point>> last_model_use = std::make_shared<Mutex<Clock::time_point>>(Clock::now());
  Shared<std::atomic<bool>> is_recording = std::make_shared<std::atomic<bool>>(false);
  // Mono samples at the device rate of the current recording.
  Shared<Mutex<std::vector<float>>> audio_buffer = std::make_shared<Mutex<std::vector<float>>>();
  Shared<std::atomic<std::size_t>> sample_rate = std::make_shared<std::atomic<std::size_t>>(48000);
  // Locked by the shortcut's press and release, which run one at a time, and
  // by the exit, which does not wait for it.
  Shared<Mutex<std::optional<SendStream>>> mic_stream = std::make_shared<Mutex<std::optional<SendStream>>>();
  // The meeting capture controller, held through a whole meeting toggle.
  Shared<Mutex<meeting_capture::MeetingAudioCapture>> meeting_capture;
  Shared<Mutex<MirlSettings>> app_settings = std::make_shared<Mutex<MirlSettings>>();
  // The meeting store opened at start-up (the process ends when it cannot be).
  Shared<Mutex<db::MeetingDb>> meeting_db;
  // The summary model, loaded on the first summary and kept.
  Shared<Mutex<std::optional<summarizer::SummarizerState>>> summarizer =
      std::make_shared<Mutex<std::optional<summarizer::SummarizerState>>>();
};

}  // namespace mirl
