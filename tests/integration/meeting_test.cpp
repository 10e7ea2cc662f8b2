// Meetings: speaker labels and prompt tails, the cycle's cut of fed buffers,
// the transcriber on the tiny model with a real store, the closing of
// meetings left without an end, and the toggle with the meeting thread
// against a private PulseAudio server.

#include "meeting/meeting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cmath>
#include <future>
#include <thread>

#include "core/support_dir.h"
#include "core/text.h"
#include "dictation/audio.h"
#include "dictation/ggml_runtime.h"
#include "fixtures/fixtures.h"
#include "meeting/meeting_capture.h"
#include "platform/audio_input.h"
#include "support/fake_app.h"
#include "support/rig.h"
#include "support/test_support.h"
#include "support/tiny_models.h"

namespace mirl {
namespace {

// Decodes keep to one processor (see keep_to_one_processor).
const bool kept_to_one_processor = (test::keep_to_one_processor(), true);

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

std::vector<float> speech(std::size_t samples) {
  auto wav = test::read_wav(test::speech_sample());
  wav.samples.resize(samples);
  return wav.samples;
}

// Plain SQL on the store's own connection, to set up what the program
// cannot make by itself (old insertion times, a store that refuses writes).
void exec(sqlite3* connection, const std::string& sql) {
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
  sqlite3_free(error);
}

// Every insert into `table` fails as on a full disk.
std::string refusing_trigger(const std::string& table) {
  return "CREATE TRIGGER full_disk BEFORE INSERT ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
}

TEST(MeetingLabels, SpeakerFollowsTheLouderSource) {
  const std::vector<float> silent, quiet(100, 0.1f), loud(100, 0.121f), just(100, 0.12f);
  EXPECT_EQ(meeting::speaker_label(silent, silent), "Mixed");
  EXPECT_EQ(meeting::speaker_label(silent, quiet), "You");
  EXPECT_EQ(meeting::speaker_label(quiet, silent), "Participant");
  EXPECT_EQ(meeting::speaker_label(quiet, quiet), "Mixed");
  EXPECT_EQ(meeting::speaker_label(quiet, loud), "You");
  // Exactly 1.2 times louder is not enough (strict comparison, in float).
  const float ratio = audio::rms(just) / audio::rms(quiet);
  EXPECT_EQ(meeting::speaker_label(quiet, just), ratio > 1.2f ? "You" : "Mixed");
}

TEST(MeetingLabels, PromptTailKeepsTheLast200BytesOnACharacterBoundary) {
  const std::string ascii(250, 'a');
  EXPECT_EQ(meeting::prompt_tail_of(ascii), std::string(200, 'a'));
  EXPECT_EQ(meeting::prompt_tail_of("short"), "short");
  // Byte 50 of 251 falls inside "é": the tail starts after it, 199 bytes.
  const std::string accented = std::string(49, 'a') + "\u00e9" + std::string(200, 'b');
  EXPECT_EQ(meeting::prompt_tail_of(accented), std::string(200, 'b'));
}

// The cycle's drain and cut, on buffers fed by the test as the capture
// callbacks feed them.
class ChunkCutterTest : public ::testing::Test {
 protected:
  static void feed(const meeting_capture::Buffer& buffer, const std::vector<float>& samples) {
    auto guard = buffer->lock();
    guard->insert(guard->end(), samples.begin(), samples.end());
  }
  std::optional<meeting::CycleChunk> cycle(bool running) { return cutter_.take_chunk(running, mixed_, system_, mic_); }
  bool buffers_empty() { return mixed_->lock()->empty() && system_->lock()->empty() && mic_->lock()->empty(); }

  meeting::ChunkCutter cutter_;
  meeting_capture::Buffer mixed_ = std::make_shared<Mutex<std::vector<float>>>();
  meeting_capture::Buffer system_ = std::make_shared<Mutex<std::vector<float>>>();
  meeting_capture::Buffer mic_ = std::make_shared<Mutex<std::vector<float>>>();
};

TEST_F(ChunkCutterTest, UnderTwoSecondsNothingIsCutAndTheCyclesLabelSamplesAreDropped) {
  // A cycle with one sample too few, in which the system audio was loud.
  feed(mixed_, std::vector<float>(31999, 0.1f));
  feed(system_, std::vector<float>(8000, 0.5f));
  feed(mic_, std::vector<float>(8000, 0.1f));
  EXPECT_FALSE(cycle(true));
  EXPECT_TRUE(buffers_empty());
  EXPECT_EQ(cutter_.pending_samples(), 31999u);

  // The next cycle reaches 2 s; only the microphone spoke in it. Had the
  // loud system samples of the cycle before been kept, this were "Participant".
  feed(mixed_, {0.1f});
  feed(mic_, std::vector<float>(100, 0.1f));
  const auto chunk = cycle(true);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->speaker, "You");
  EXPECT_TRUE(buffers_empty());
  EXPECT_EQ(chunk->samples.size() + cutter_.pending_samples(), 32000u);
  EXPECT_GE(chunk->samples.size(), 32000u - meeting::kQuietWindow);
}

TEST_F(ChunkCutterTest, ChunksFollowEachOtherWithoutGapOrOverlap) {
  // Loud audio whose every sample is told apart by its value, with one
  // silent 320-sample frame in some cycles: the cut falls in its middle.
  struct Cycle {
    std::size_t samples;
    std::optional<std::size_t> silent_frame_at;  // offset in this cycle's samples
  };
  const Cycle cycles[] = {{40000, 20160}, {10000, {}}, {30000, 28400}, {50000, 35920}, {5000, {}}};
  std::vector<float> fed;
  std::vector<std::vector<float>> chunks;
  for (const Cycle& c : cycles) {
    std::vector<float> samples(c.samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto n = static_cast<float>(fed.size() + i);
      samples[i] = (i % 2 ? 0.25f : -0.25f) * (1.0f + n / 1e6f);
    }
    if (c.silent_frame_at) std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(*c.silent_frame_at), 320, 0.0f);
    const std::size_t pending_before = cutter_.pending_samples();
    fed.insert(fed.end(), samples.begin(), samples.end());
    feed(mixed_, samples);
    auto chunk = cycle(true);
    if (!c.silent_frame_at) {
      // 10000 samples after a cut, 5000 after another: under 2 s, no cut.
      EXPECT_FALSE(chunk) << c.samples;
      continue;
    }
    ASSERT_TRUE(chunk) << c.samples;
    // Frames are counted from the start of the last 1.5 s of pending audio.
    const std::size_t pending = pending_before + c.samples;
    const std::size_t frame = pending_before + *c.silent_frame_at;
    ASSERT_GE(frame, pending - meeting::kQuietWindow);
    ASSERT_EQ((frame - (pending - meeting::kQuietWindow)) % 320, 0u) << "the test's frame is not on the grid";
    EXPECT_EQ(chunk->samples.size(), frame + 160) << c.samples;
    chunks.push_back(std::move(chunk->samples));
  }
  // The stop: everything still pending is the last chunk.
  auto last = cycle(false);
  ASSERT_TRUE(last);
  EXPECT_EQ(cutter_.pending_samples(), 0u);
  chunks.push_back(std::move(last->samples));

  std::vector<float> joined;
  for (const auto& chunk : chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(joined, fed);
  EXPECT_EQ(chunks.size(), 4u);
}

TEST_F(ChunkCutterTest, AtTheStopEvenASilentOrEmptyRestIsTheChunk) {
  feed(mixed_, std::vector<float>(100, 0.0f));
  feed(system_, std::vector<float>(100, 0.3f));
  auto chunk = cycle(false);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->samples.size(), 100u);
  EXPECT_EQ(chunk->speaker, "Participant");
  chunk = cycle(false);
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->samples.empty());
  EXPECT_EQ(chunk->speaker, "Mixed");
}

class TranscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(models::support_dir());
    db_ = std::make_shared<Mutex<db::MeetingDb>>(std::move(*db::MeetingDb::open(models::support_dir())));
    id_ = *db_->lock()->create_meeting("2026-01-01T10:00:00+00:00");
  }
  meeting::MeetingTranscriber transcriber(std::optional<std::int64_t> id) {
    return {id, app_, "en", "", db_, std::move(*whisper::State::create(test::tiny_whisper_context()))};
  }
  test::ScopedHome home_;
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  Shared<Mutex<db::MeetingDb>> db_;
  std::int64_t id_ = 0;
};

TEST_F(TranscriberTest, ShortAndQuietChunksNeverReachTheRecogniser) {
  auto t = transcriber(id_);
  t.process(std::vector<float>(7999, 0.5f), "You");
  // A chunk whose RMS is exactly 0.002 in float: not above the gate.
  const std::vector<float> at_gate = [] {
    for (std::size_t loud = 8000; loud > 0; --loud) {
      float v = static_cast<float>(0.002 * std::sqrt(8000.0 / static_cast<double>(loud)));
      for (int step = 0; step < 8; ++step, v = std::nextafter(v, 1.0f)) {
        std::vector<float> chunk(8000, 0.0f);
        std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(loud), std::nextafter(v, 0.0f));
        if (audio::rms(chunk) == 0.002f) return chunk;
      }
    }
    return std::vector<float>();
  }();
  ASSERT_EQ(at_gate.size(), 8000u);
  t.process(at_gate, "You");
  EXPECT_TRUE(app_->events.empty());
  EXPECT_TRUE(db_->lock()->get_segments(id_)->empty());
}

TEST_F(TranscriberTest, ChunksAreStoredAndSentThenTheMeetingIsFinished) {
  auto t = transcriber(id_);
  t.process(speech(8000), "You");  // padded to 1.1 s
  t.process(speech(40000), "Participant");
  const auto segments = *db_->lock()->get_segments(id_);
  ASSERT_FALSE(segments.empty());
  const auto events = app_->snapshot();
  ASSERT_EQ(events.size(), segments.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "meeting-transcription");
    EXPECT_EQ(events[i].payload.dump(),
              Json({{"speaker", segments[i].first}, {"text", segments[i].second}}).dump());
  }
  EXPECT_EQ(t.prompt_tail, std::string(meeting::prompt_tail_of(segments.back().second)));

  db_->lock()->update_title(id_, "set by the user");
  t.finish();
  const auto meeting = **db_->lock()->get_meeting(id_);
  const std::string trimmed(text::trim(meeting.transcript));
  EXPECT_EQ(meeting.title, std::string(text::trim(audio::head_chars(trimmed, 40))));
  ASSERT_TRUE(meeting.ended_at);
  EXPECT_TRUE(meeting.ended_at->ends_with("+00:00"));
  EXPECT_EQ(app_->snapshot().back().name, "meeting-result");
  EXPECT_EQ(app_->snapshot().back().payload, trimmed);
}

TEST_F(TranscriberTest, WithoutARowChunksAreSentButNothingIsStoredOrFinished) {
  auto t = transcriber(std::nullopt);
  t.process(speech(20000), "Mixed");
  t.finish();
  for (const auto& e : app_->snapshot()) EXPECT_EQ(e.name, "meeting-transcription");
  EXPECT_TRUE(db_->lock()->get_segments(id_)->empty());
}

TEST_F(TranscriberTest, ChunksThatCannotBeStoredAreShownAndTheUserIsToldOncePerMeeting) {
  exec(db_->lock()->connection(), refusing_trigger("meeting_segments"));
  auto t = transcriber(id_);
  testing::internal::CaptureStderr();
  for (std::size_t seconds : {2, 3, 4}) t.process(speech(seconds * 16000), "You");
  const std::string log = testing::internal::GetCapturedStderr();
  const std::size_t shown = app_->count("meeting-transcription");
  ASSERT_GE(shown, 2u) << "the fixture model gave too few texts to show the repetition";

  const std::string told = "Mirl cannot save this meeting's transcript: database or disk is full";
  EXPECT_EQ(app_->notifications, Strings{told});
  std::size_t logged = 0;
  for (std::size_t at = 0; (at = log.find("[meeting] failed to save chunk: database or disk is full\n", at)) !=
                           std::string::npos;
       ++at) {
    ++logged;
  }
  EXPECT_EQ(logged, shown) << log;
  const auto meeting = **db_->lock()->get_meeting(id_);
  EXPECT_EQ(meeting.transcript, "");
  EXPECT_TRUE(db_->lock()->get_segments(id_)->empty());

  // The next meeting that cannot be stored is told about again.
  auto next = transcriber(*db_->lock()->create_meeting("2026-01-01T11:00:00+00:00"));
  next.process(speech(4 * 16000), "You");
  EXPECT_EQ(app_->notifications, (Strings{told, told}));
}

// The program was killed or the machine lost power during meetings: the
// next start closes them as their end would have.
TEST(MeetingClosing, MeetingsLeftWithoutAnEndEndAtTheirLastChunk) {
  test::TempDir dir;
  auto opened = db::MeetingDb::open(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  db::MeetingDb& store = *opened;
  const auto stored_at = [&](std::int64_t meeting, const std::string& when) {
    exec(store.connection(), "UPDATE meeting_segments SET created_at = '" + when +
                                 "' WHERE id = (SELECT max(id) FROM meeting_segments WHERE meeting_id = " +
                                 std::to_string(meeting) + ")");
  };

  const std::int64_t finished = *store.create_meeting("2026-03-01T09:00:00+00:00");
  ASSERT_TRUE(store.append_chunk(finished, "You", "Done"));
  ASSERT_TRUE(store.finish_meeting(finished, "Weekly", "2026-03-01T09:30:00+00:00"));

  const std::int64_t silent = *store.create_meeting("2026-03-02T10:00:00.250+00:00");

  const std::int64_t spoken = *store.create_meeting("2026-03-03T11:00:00+00:00");
  ASSERT_TRUE(store.append_chunk(spoken, "You", "  Welcome everyone to the quarterly plans meeting"));
  stored_at(spoken, "2026-03-03 11:00:08");
  ASSERT_TRUE(store.append_chunk(spoken, "Participant", "Next item"));
  stored_at(spoken, "2026-03-03 11:04:16");
  ASSERT_TRUE(store.update_title(spoken, "set by the user"));

  // The clock was set back while it ran: it does not end before it began.
  const std::int64_t set_back = *store.create_meeting("2026-03-04T12:00:00.500+00:00");
  ASSERT_TRUE(store.append_chunk(set_back, "Mixed", "Hi"));
  stored_at(set_back, "2026-03-04 11:59:59");

  meeting::close_unfinished_meetings(store);
  const struct {
    std::int64_t id;
    std::string title;
    std::string ended_at;
  } expected[] = {
      {finished, "Weekly", "2026-03-01T09:30:00+00:00"},
      {silent, "", "2026-03-02T10:00:00.250+00:00"},
      {spoken, "Welcome everyone to the quarterly plans", "2026-03-03T11:04:16+00:00"},
      {set_back, "Hi", "2026-03-04T12:00:00.500+00:00"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const auto meeting = **store.get_meeting(e.id);
    EXPECT_EQ(meeting.title, e.title);
    EXPECT_EQ(meeting.ended_at, e.ended_at);
  }
  // Closed meetings are left alone at the next start.
  const auto before = *store.list_meetings();
  meeting::close_unfinished_meetings(store);
  EXPECT_EQ(*store.list_meetings(), before);
}

// The toggle and the meeting thread with real capture.
class ToggleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(models::support_dir());
    app_->app_state.meeting_db =
        std::make_shared<Mutex<db::MeetingDb>>(std::move(*db::MeetingDb::open(models::support_dir())));
    app_->app_state.meeting_capture = std::make_shared<Mutex<meeting_capture::MeetingAudioCapture>>(
        std::in_place, std::shared_ptr<platform::AudioHost>(platform::make_pulse_host()));
    *app_->app_state.whisper_context->lock() = test::tiny_whisper_context();
    meeting::MEETING_FINALIZING = false;
  }
  Expected<bool> toggle() { return meeting::toggle_meeting_blocking(app_); }
  void play_clip(test::Rig& rig, const std::string& sink, std::size_t seconds) {
    const auto clip = home_.home() / "clip.wav";
    test::write_wav(clip, speech(seconds * 16000), 16000);
    rig.play(clip, sink);
  }
  std::vector<db::Meeting> meetings() { return *app_->app_state.meeting_db->lock()->list_meetings(); }
  Strings notifications() {
    const std::lock_guard lock(app_->mutex);
    return app_->notifications;
  }

  test::ScopedHome home_;
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
};

TEST_F(ToggleTest, RefusalsStartNothing) {
  test::Rig rig({"pulse"});
  *app_->app_state.whisper_context->lock() = nullptr;
  auto refused = toggle();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Whisper model still loading, please wait...");
  EXPECT_TRUE(meetings().empty());
  EXPECT_FALSE(app_->app_state.meeting_capture->lock()->is_running());
}

TEST_F(ToggleTest, NoSystemAudioAnswersFalseAndAsksForIt) {
  test::Rig rig({"pulse-nosink"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(toggle(), false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[meeting] screen recording not granted\n");
  ASSERT_EQ(app_->event_names(), Strings{"permission-needed"});
  EXPECT_EQ(app_->events[0].payload, "screen_recording");
  ASSERT_EQ(app_->notifications.size(), 1u);
  EXPECT_TRUE(meetings().empty());
}

TEST_F(ToggleTest, SystemAudioIsTheParticipantAndStopFinishesTheMeeting) {
  test::Rig rig({"pulse"});
  ASSERT_EQ(toggle(), true);
  ASSERT_EQ(meetings().size(), 1u);
  EXPECT_FALSE(meetings()[0].ended_at);
  play_clip(rig, "speakers", 10);
  ASSERT_TRUE(app_->wait_for_event("meeting-transcription", 1, 30s));

  EXPECT_EQ(toggle(), false);
  // Starting again while the last chunk is written is refused.
  auto again = toggle();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Still finishing the previous meeting — try again in a moment.");

  ASSERT_TRUE(app_->wait_for_event("meeting-result", 1, 60s));
  for (const auto& e : app_->snapshot()) {
    if (e.name == "meeting-transcription") {
      EXPECT_EQ(e.payload["speaker"], "Participant") << e.payload;
    }
  }
  const auto meeting = meetings()[0];
  ASSERT_TRUE(meeting.ended_at);
  EXPECT_EQ(app_->snapshot().back().payload, std::string(text::trim(meeting.transcript)));
  EXPECT_TRUE(test::wait_until([] { return !meeting::MEETING_FINALIZING.load(); }));
  EXPECT_EQ(toggle(), true);  // the next meeting may start
  EXPECT_EQ(toggle(), false);
  EXPECT_TRUE(app_->wait_for_event("meeting-result", 2, 60s));
}

// A store that refuses the meeting's row: the meeting still runs live, its
// chunks shown as they come, nothing is stored and no result is sent, and the
// user hears at once, once, that it is not being saved and why.
TEST_F(ToggleTest, AMeetingThatCannotBeStoredRunsLiveAndTheUserIsToldOnce) {
  test::Rig rig({"pulse"});
  sqlite3* connection = app_->app_state.meeting_db->lock()->connection();
  exec(connection, refusing_trigger("meetings"));
  const Strings told = {"Mirl cannot save this meeting's transcript: database or disk is full"};
  testing::internal::CaptureStderr();
  ASSERT_EQ(toggle(), true);
  EXPECT_EQ(notifications(), told);
  play_clip(rig, "speakers", 10);
  ASSERT_TRUE(app_->wait_for_event("meeting-transcription", 1, 30s));
  EXPECT_EQ(toggle(), false);
  ASSERT_TRUE(test::wait_until([] { return !meeting::MEETING_FINALIZING.load(); }, 60s));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[meeting] Failed to create DB entry: database or disk is full\n"), std::string::npos) << log;
  EXPECT_EQ(notifications(), told);
  EXPECT_EQ(app_->count("meeting-result"), 0u);
  EXPECT_TRUE(meetings().empty());
  for (const auto& e : app_->snapshot()) EXPECT_EQ(e.name, "meeting-transcription");

  // Once the store takes rows again, the next meeting starts and is stored.
  exec(connection, "DROP TRIGGER full_disk");
  ASSERT_EQ(toggle(), true);
  EXPECT_EQ(meetings().size(), 1u);
  EXPECT_EQ(toggle(), false);
  ASSERT_TRUE(app_->wait_for_event("meeting-result", 1, 60s));
  EXPECT_TRUE(meetings()[0].ended_at);
  EXPECT_EQ(notifications(), told);
}

// The sound server dies during a meeting and comes back: the user hears once
// that the meeting's audio was lost, and why, and the capture records again
// once the server is back.
TEST_F(ToggleTest, LostAudioIsToldOnceAndTheCaptureComesBackWithTheServer) {
  test::Rig rig({"pulse"});
  const auto lost_notice = [](const std::string& stream) {
    return "Mirl lost this meeting's audio: the " + stream +
           " stream ended (Connection terminated). That audio is not recorded until it is available again.";
  };
  ASSERT_EQ(toggle(), true);
  // The capture opens its streams on its own thread; the null sinks' silence
  // shows when both deliver.
  ASSERT_TRUE(test::wait_until([&] {
    auto capture = app_->app_state.meeting_capture->lock();
    return !capture->system_buffer->lock()->empty() && !capture->mic_buffer->lock()->empty();
  }));
  ASSERT_EQ(kill(rig.pulse_server(), SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return !notifications().empty(); }));
  // Both streams end with the server; whichever reports first is told.
  EXPECT_THAT(notifications(), ::testing::ElementsAre(::testing::AnyOf(lost_notice("system audio"),
                                                                       lost_notice("microphone"))));

  rig.restart_pulse();
  std::this_thread::sleep_for(3s);  // a lost stream is tried again every 2 s
  play_clip(rig, "speakers", 10);
  ASSERT_TRUE(app_->wait_for_event("meeting-transcription", 1, 30s)) << "nothing recorded after the server came back";

  // A second loss in the same meeting is not told again.
  ASSERT_EQ(kill(rig.pulse_server(), SIGKILL), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(notifications().size(), 1u);
  EXPECT_EQ(toggle(), false);
  ASSERT_TRUE(app_->wait_for_event("meeting-result", 1, 60s));
  EXPECT_FALSE(meetings()[0].transcript.empty());
}

// Quit while recording: the meeting is stopped and written before the exit
// goes on.
TEST_F(ToggleTest, TheExitStopsAMeetingAndWaitsUntilItIsWritten) {
  test::Rig rig({"pulse"});
  ASSERT_EQ(toggle(), true);
  play_clip(rig, "speakers", 3);
  meeting::finish_for_exit(app_->app_state, 10s);
  EXPECT_FALSE(app_->app_state.meeting_capture->lock()->is_running());
  EXPECT_FALSE(meeting::MEETING_FINALIZING.load());
  const auto meeting = meetings()[0];
  ASSERT_TRUE(meeting.ended_at);
  EXPECT_FALSE(app_->app_state.meeting_db->lock()->get_segments(meeting.id)->empty());
  EXPECT_EQ(meeting.title, meeting::meeting_title(meeting.transcript));
  EXPECT_EQ(app_->count("meeting-result"), 1u);
}

TEST_F(ToggleTest, TheExitNeverWaitsForAToggleInProgress) {
  test::Rig rig({"pulse"});
  ASSERT_EQ(toggle(), true);
  {
    std::future<void> exiting;  // declared first: a hung exit is waited for after the lock is released
    // A toggle holds the capture lock for its whole start or stop.
    auto held = app_->app_state.meeting_capture->lock();
    exiting = std::async(std::launch::async, [&] { meeting::finish_for_exit(app_->app_state, 10s); });
    EXPECT_EQ(exiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(held->is_running());
  }
  EXPECT_EQ(toggle(), false);
  EXPECT_TRUE(app_->wait_for_event("meeting-result", 1, 60s));
}

TEST_F(ToggleTest, TheMicrophoneIsYou) {
  test::Rig rig({"pulse"});
  ASSERT_EQ(toggle(), true);
  play_clip(rig, "mic_sink", 4);
  EXPECT_EQ(toggle(), false);  // stopped after 4 s: the final flush holds everything
  ASSERT_TRUE(app_->wait_for_event("meeting-result", 1, 60s));
  std::size_t chunks = 0;
  for (const auto& e : app_->snapshot()) {
    if (e.name != "meeting-transcription") continue;
    ++chunks;
    EXPECT_EQ(e.payload["speaker"], "You") << e.payload;
  }
  EXPECT_EQ(chunks, 1u);
}

}  // namespace
}  // namespace mirl
