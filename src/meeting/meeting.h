// Meetings: the toggle that starts and stops one, the meeting thread that
// cuts, labels, transcribes and stores chunks live, and the summary commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/page_call.h"
#include "dictation/whisper.h"
#include "meeting/meeting_capture.h"

namespace mirl {
class AppHandle;
}

namespace mirl::meeting {

// Set when a stop is requested, cleared by the meeting thread once the
// meeting is written; no meeting starts while it is set.
extern std::atomic<bool> MEETING_FINALIZING;

inline constexpr std::size_t kMinCutSamples = 32000;        // 2 s pending before a cut
inline constexpr std::size_t kQuietWindow = 24000;          // 1.5 s searched for a quiet point
inline constexpr std::size_t kMinChunkSamples = 8000;       // 0.5 s
inline constexpr std::size_t kPromptTailBytes = 200;
inline constexpr std::size_t kTitleChars = 40;
inline constexpr float kSpeakerRatio = 1.2f;
inline constexpr float kNoSpeechThreshold = 0.5f;

// "You", "Participant" or "Mixed" from the RMS of the cycle's two sources.
std::string speaker_label(std::span<const float> system, std::span<const float> mic);

// The end of a text, at most 200 bytes, starting at a character boundary.
std::string_view prompt_tail_of(std::string_view text);

// A meeting's title from its transcript: the first 40 characters of the
// trimmed text, trimmed again.
std::string meeting_title(std::string_view transcript);

// A chunk that one cycle of the meeting thread hands to the transcriber.
struct CycleChunk {
  std::vector<float> samples;
  std::string speaker;
};

// The audio taken from the capture buffers and not yet transcribed, and the
// cut each cycle of the meeting thread makes of it.
class ChunkCutter {
 public:
  // Moves everything the three buffers hold out of them. While the meeting
  // runs, pending audio of at least kMinCutSamples is cut at the quiet point
  // of its last kQuietWindow samples and the rest stays pending; with less, no
  // chunk comes out and the cycle's label samples are dropped. Once it has
  // stopped, the chunk is everything pending.
  std::optional<CycleChunk> take_chunk(bool running, const meeting_capture::Buffer& mixed,
                                       const meeting_capture::Buffer& system, const meeting_capture::Buffer& mic);
  std::size_t pending_samples() const { return pending_.size(); }

 private:
  std::vector<float> pending_;
};

// One meeting's transcription, owned by its meeting thread.
struct MeetingTranscriber {
  std::optional<std::int64_t> meeting_id;
  std::shared_ptr<AppHandle> app;
  std::string language;
  std::string prompt_tail;
  Shared<Mutex<db::MeetingDb>> meeting_db;
  whisper::State whisper_state;
  // The user hears once per meeting that its chunks are not being stored,
  // and once that its audio was lost.
  bool told_not_saving = false;
  bool told_audio_lost = false;

  // Transcribes one 16 kHz chunk, stores it and sends it to the pages.
  void process(std::vector<float> chunk, std::string_view speaker);
  // Tells the user, the first time only, that the meeting is not being saved.
  void tell_not_saving(std::string_view why);
  // Tells the user, the first time only, that the capture lost a stream and
  // how ("the system audio stream ended (Connection terminated)").
  void tell_audio_lost(std::string_view how);
  // Gives the meeting its title and end time and sends the whole transcript.
  void finish();
};

// Starts a meeting (true), stops one (false), or refuses with a reason.
Expected<bool> toggle_meeting_blocking(const std::shared_ptr<AppHandle>& app);

// For the exit: a meeting being recorded is stopped as the stop toggle stops
// it (skipped while a toggle holds the capture lock), then the meeting thread
// gets up to `limit` to store its last chunk and close the meeting.
void finish_for_exit(AppState& state, std::chrono::milliseconds limit);

// At start-up: gives every meeting left without an end (the program was
// killed or the machine lost power) its title and an end time, the time its
// last chunk was stored, or its start when it has none.
void close_unfinished_meetings(db::MeetingDb& store);

// The asynchronous command: answers on a blocking-pool thread.
void toggle_meeting_capture(const std::shared_ptr<AppHandle>& app, const Reply& reply);

// Summaries: {"status": "downloading"} while the model is missing, else the
// generated {"action_items", "status": "done", "summary"}.
void generate_summary(const std::shared_ptr<AppHandle>& app, const Json& args, const Reply& reply);
Expected<void> update_meeting_summary(AppState& state, std::int64_t id, std::string_view summary,
                                      std::string_view action_items);

// Deletes a stored meeting with its segments; the meeting being recorded, or
// being closed after its stop, is refused with "Stop the meeting before
// deleting it.".
Expected<void> delete_meeting(AppState& state, std::int64_t id);

}  // namespace mirl::meeting
