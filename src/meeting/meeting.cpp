#include "meeting/meeting.h"

#include <chrono>
#include <optional>
#include <thread>

#include "core/app_handle.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/support_dir.h"
#include "core/text.h"
#include "core/threads.h"
#include "dictation/audio.h"
#include "meeting/meeting_capture.h"
#include "models/model_load.h"
#include "platform/audio_input.h"

namespace mirl::meeting {

std::atomic<bool> MEETING_FINALIZING{false};

namespace {

using Clock = std::chrono::steady_clock;
using meeting_capture::Buffer;
using meeting_capture::Flag;
using meeting_capture::LostAudio;

constexpr auto kPollPeriod = std::chrono::milliseconds(100);
constexpr auto kFinalGrace = std::chrono::milliseconds(300);
constexpr auto kExitPollPeriod = std::chrono::milliseconds(20);
constexpr auto kCycleWholeSeconds = 7;  // a cycle ends once more whole seconds than this have passed

constexpr const char* kStopBeforeDeleting = "Stop the meeting before deleting it.";

// The meeting whose row the meeting thread writes, from its start until the
// meeting is closed; none otherwise, and none for a meeting without a row.
// Any id may name a row (SQLite stores an id given explicitly, 0 too), so
// none is not an id. There is one such meeting at most: no meeting starts
// while the last one closes.
Mutex<std::optional<std::int64_t>> RECORDED_MEETING;

// Marks a meeting as recorded for as long as its meeting thread (or, should
// the thread not start, the toggle) holds this.
class RecordedMeeting {
 public:
  explicit RecordedMeeting(std::optional<std::int64_t> id) : id_(id) { *RECORDED_MEETING.lock() = id_; }
  ~RecordedMeeting() {
    auto recorded = RECORDED_MEETING.lock();
    if (*recorded == id_) recorded->reset();
  }
  RecordedMeeting(const RecordedMeeting&) = delete;
  RecordedMeeting& operator=(const RecordedMeeting&) = delete;

 private:
  std::optional<std::int64_t> id_;
};

constexpr const char* kNeedsSystemAudio =
    "Mirl needs access to the system audio to capture meeting audio. Open your desktop's sound settings to "
    "grant it.";

constexpr const char* kNoSoundServer =
    "Mirl cannot record the meeting: no sound server answers. Start PulseAudio or PipeWire, then try again.";

// A speech model held back (its load ended the program) is not loading: the
// user is told how to ask for it.
std::string model_missing_error() {
  if (models::is_held_back(models::speech_model(models::support_dir()))) {
    return "Mirl's speech model is set aside: loading it ended Mirl, likely for lack of memory. Press the dictation "
           "shortcut to load it again.";
  }
  return "Whisper model still loading, please wait...";
}

std::vector<float> take(const Buffer& buffer) {
  std::vector<float> out;
  out.swap(*buffer->lock());
  return out;
}

// Waits out one cycle: until more than seven whole seconds have passed, or
// until the capture stops. A stream the capture lost meanwhile is told to
// the user at once, not at the end of the cycle.
void wait_for_cycle(const Flag& running, const LostAudio& lost, MeetingTranscriber& transcriber) {
  const auto start = Clock::now();
  while (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() <= kCycleWholeSeconds &&
         running->load(std::memory_order_acquire)) {
    if (auto why = *lost->lock()) transcriber.tell_audio_lost(*why);
    std::this_thread::sleep_for(kPollPeriod);
  }
}

void run_meeting_thread(MeetingTranscriber transcriber, Flag running, Buffer mixed, Buffer system, Buffer mic,
                        LostAudio lost) {
  ChunkCutter cutter;
  while (true) {
    wait_for_cycle(running, lost, transcriber);
    const bool r = running->load(std::memory_order_acquire);
    // Blocks whose callbacks were already past their flag test still arrive.
    if (!r) std::this_thread::sleep_for(kFinalGrace);
    if (auto chunk = cutter.take_chunk(r, mixed, system, mic)) {
      transcriber.process(std::move(chunk->samples), chunk->speaker);
    }
    if (!r) break;
  }
  transcriber.finish();
  MEETING_FINALIZING.store(false, std::memory_order_release);
}

}  // namespace

std::string speaker_label(std::span<const float> system, std::span<const float> mic) {
  const float s = audio::rms(system);
  const float m = audio::rms(mic);
  if (m > kSpeakerRatio * s) return "You";
  if (s > kSpeakerRatio * m) return "Participant";
  return "Mixed";
}

std::string meeting_title(std::string_view transcript) {
  return std::string(text::trim(audio::head_chars(text::trim(transcript), kTitleChars)));
}

std::optional<CycleChunk> ChunkCutter::take_chunk(bool running, const Buffer& mixed, const Buffer& system,
                                                  const Buffer& mic) {
  {
    auto guard = mixed->lock();
    pending_.insert(pending_.end(), guard->begin(), guard->end());
    guard->clear();
  }
  const std::vector<float> system_samples = take(system);
  const std::vector<float> mic_samples = take(mic);
  if (running && pending_.size() < kMinCutSamples) return std::nullopt;

  CycleChunk chunk{{}, speaker_label(system_samples, mic_samples)};
  if (running) {
    const auto cut = static_cast<std::ptrdiff_t>(audio::quiet_split_point(pending_, kQuietWindow));
    chunk.samples.assign(pending_.begin(), pending_.begin() + cut);
    pending_.erase(pending_.begin(), pending_.begin() + cut);
  } else {
    chunk.samples.swap(pending_);
  }
  return chunk;
}

std::string_view prompt_tail_of(std::string_view text) {
  if (text.size() <= kPromptTailBytes) return text;
  std::size_t start = text.size() - kPromptTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

void MeetingTranscriber::process(std::vector<float> chunk, std::string_view speaker) {
  if (chunk.size() < kMinChunkSamples) return;
  if (!(audio::rms(chunk) > audio::VOICE_RMS_THRESHOLD)) return;
  if (chunk.size() < audio::MIN_WHISPER_SAMPLES) chunk.resize(audio::MIN_WHISPER_SAMPLES, 0.0f);

  std::optional<std::string_view> prompt;
  if (!prompt_tail.empty()) prompt = prompt_tail;
  whisper::Params params = whisper::whisper_params(language, prompt);
  params.raw().no_speech_thold = kNoSpeechThreshold;
  auto text = whisper::transcribe(whisper_state, params, chunk);
  if (!text) {
    log_line("[meeting] " + text.error());
    return;
  }
  if (text->empty()) return;
  prompt_tail = std::string(prompt_tail_of(*text));

  if (meeting_id) {
    auto stored = meeting_db->lock()->append_chunk(*meeting_id, speaker, *text);
    if (!stored) {
      log_line("[meeting] failed to save chunk: " + stored.error());
      tell_not_saving(stored.error());
    }
  }
  Json chunk_event = Json::object();
  chunk_event["speaker"] = std::string(speaker);
  chunk_event["text"] = *text;
  app->emit("meeting-transcription", chunk_event);
}

void MeetingTranscriber::tell_not_saving(std::string_view why) {
  // The chunks still show live, so without a word the user would take the
  // meeting for recorded.
  if (!told_not_saving) app->notify("Mirl cannot save this meeting's transcript: " + std::string(why));
  told_not_saving = true;
}

void MeetingTranscriber::tell_audio_lost(std::string_view how) {
  // The meeting still shows as recording: without a word the user would
  // count on a transcript of what the capture never got.
  if (!told_audio_lost) {
    app->notify("Mirl lost this meeting's audio: " + std::string(how) +
                ". That audio is not recorded until it is available again.");
  }
  told_audio_lost = true;
}

void MeetingTranscriber::finish() {
  if (!meeting_id) return;
  std::string transcript;
  {
    auto found = meeting_db->lock()->get_meeting(*meeting_id);
    if (found && *found) transcript = std::string(text::trim((*found)->transcript));
  }
  (void)meeting_db->lock()->finish_meeting(*meeting_id, meeting_title(transcript),
                                           db::rfc3339_utc(std::chrono::system_clock::now()));
  app->emit("meeting-result", transcript);
}

Expected<bool> toggle_meeting_blocking(const std::shared_ptr<AppHandle>& app) {
  AppState& state = app->state();
  auto capture = state.meeting_capture->lock();

  if (capture->is_running()) {
    // Set before the flag clears, so the meeting thread always sees it.
    MEETING_FINALIZING.store(true, std::memory_order_release);
    if (auto stopped = capture->stop_capture(); !stopped) return fail(stopped.error());
    return false;
  }

  const platform::SoundServerStatus sound = platform::sound_server_status();
  if (!sound.reachable) {
    // No permission can help here: the page shows the reason itself.
    log_line("[meeting] no sound server answers");
    return fail(kNoSoundServer);
  }
  if (!sound.system_audio) {
    log_line("[meeting] screen recording not granted");
    app->notify(kNeedsSystemAudio);
    app->emit("permission-needed", "screen_recording");
    return false;
  }
  std::shared_ptr<whisper::Context> model = *state.whisper_context->lock();
  if (!model) return fail(model_missing_error());
  std::optional<whisper::State> decoder = whisper::State::create(model);
  if (!decoder) return fail("Failed to create whisper state: InitError");
  if (MEETING_FINALIZING.load(std::memory_order_acquire)) {
    return fail("Still finishing the previous meeting — try again in a moment.");
  }
  if (auto started = capture->start_capture(); !started) return fail(started.error());

  const auto created = state.meeting_db->lock()->create_meeting(db::rfc3339_utc(std::chrono::system_clock::now()));
  MeetingTranscriber transcriber{std::nullopt, app, state.app_settings->lock()->language, "", state.meeting_db,
                                 std::move(*decoder)};
  if (created) {
    transcriber.meeting_id = *created;
  } else {
    // The meeting still runs live, its transcript shown and copyable; the
    // user hears at once that none of it is kept, as for a chunk that
    // cannot be stored.
    log_line("[meeting] Failed to create DB entry: " + created.error());
    transcriber.tell_not_saving(created.error());
  }
  // The thread holds `recorded` to its end: the meeting is not deleted under it.
  const bool started = try_spawn_detached(
      [recorded = std::make_shared<RecordedMeeting>(transcriber.meeting_id),
       t = std::make_shared<MeetingTranscriber>(std::move(transcriber)), running = capture->running,
       mixed = capture->mixed_buffer, system = capture->system_buffer, mic = capture->mic_buffer,
       lost = capture->lost_audio]() mutable {
        run_meeting_thread(std::move(*t), running, mixed, system, mic, lost);
      });
  if (!started) {
    // Without its thread the meeting cannot be transcribed: end the capture.
    (void)capture->stop_capture();
    log_line("[meeting] could not start the meeting thread");
    return fail("Could not start the meeting: the system refused a new thread");
  }
  return true;
}

void finish_for_exit(AppState& state, std::chrono::milliseconds limit) {
  // Never waits for the capture lock: a toggle in progress keeps it for a
  // whole start or stop, and the exit must not hang behind it.
  if (auto capture = state.meeting_capture->try_lock(); capture && (*capture)->is_running()) {
    MEETING_FINALIZING.store(true, std::memory_order_release);
    (void)(*capture)->stop_capture();
  }
  // Set also when a stop came just before the exit: that meeting's last
  // chunk is still being written.
  const auto deadline = Clock::now() + limit;
  while (MEETING_FINALIZING.load(std::memory_order_acquire) && Clock::now() < deadline) {
    std::this_thread::sleep_for(kExitPollPeriod);
  }
}

void close_unfinished_meetings(db::MeetingDb& store) {
  auto unfinished = store.unfinished_meetings();
  if (!unfinished) {
    log_line("[meeting] Could not look for unfinished meetings: " + unfinished.error());
    return;
  }
  for (const db::UnfinishedMeeting& meeting : *unfinished) {
    // Both texts share one UTC layout, so text order is time order; a clock
    // set back must not end a meeting before it began.
    std::string ended_at = meeting.started_at;
    if (meeting.last_segment_at && *meeting.last_segment_at > ended_at) ended_at = *meeting.last_segment_at;
    auto closed = store.finish_meeting(meeting.id, meeting_title(meeting.transcript), ended_at);
    if (closed) {
      log_line("[meeting] Closed meeting " + std::to_string(meeting.id) + ", left without an end, at " + ended_at);
    } else {
      log_line("[meeting] Could not close meeting " + std::to_string(meeting.id) + ": " + closed.error());
    }
  }
}

Expected<void> delete_meeting(AppState& state, std::int64_t id) {
  // Its thread would go on storing chunks into a row that is gone.
  if (*RECORDED_MEETING.lock() == id) return fail(kStopBeforeDeleting);
  return state.meeting_db->lock()->delete_meeting(id);
}

}  // namespace mirl::meeting
