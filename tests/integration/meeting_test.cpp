// Meetings: speaker labels and prompt tails, the transcriber on the tiny
// model with a real store, and the toggle with the meeting thread against a
// private PulseAudio server.

#include "meeting/meeting.h"

#include <gtest/gtest.h>

#include <cmath>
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
