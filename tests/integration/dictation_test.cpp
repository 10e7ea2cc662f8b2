// Push-to-talk dictation: recording from a scripted device, the worker on the
// tiny fixture model, and the whole path through a real PulseAudio server and
// a real X server.

#include "dictation/dictation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "dictation/audio.h"
#include "dictation/ggml_runtime.h"
#include "fixtures/fixtures.h"
#include "platform/audio_input.h"
#include "support/fake_app.h"
#include "support/fake_audio.h"
#include "support/rig.h"
#include "support/test_support.h"
#include "support/tiny_models.h"

namespace mirl {
namespace {

// Decodes keep to one processor (see keep_to_one_processor).
const bool kept_to_one_processor = (test::keep_to_one_processor(), true);

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::StreamConfig;
using Strings = std::vector<std::string>;

// Tests compare these notification texts verbatim, so any change in the app's wording has to be
// copied here.
constexpr const char* kStillLoading = "Mirl is still loading its speech model. Try again in a moment.";
constexpr const char* kNeedsMicrophone =
    "Mirl needs Microphone access to record. Open your desktop's sound settings to grant it.";

// A FakeApp whose speech model is loaded and whose microphone is scripted.
class DictationTest : public ::testing::Test {
 protected:
  // The fake host goes in before any press, so every stream the code opens comes from the script.
  // app_ owns the host; host_ is a raw pointer kept only so tests can script the device and
  // inspect streams.
  void SetUp() override {
    auto host = std::make_unique<test::FakeAudioHost>();
    host_ = host.get();
    app_->host = std::move(host);
  }
  // Puts the tiny model's context in place and builds a recogniser state from it. Without this, a
  // press only notifies, as the first test shows.
  void load_model() {
    *app_->app_state.whisper_context->lock() = test::tiny_whisper_context();
    *app_->app_state.whisper_state->lock() = whisper::State::create(test::tiny_whisper_context());
  }
  void press() { dictation::on_shortcut_event(app_, ShortcutState::kPressed); }
  void release() { dictation::on_shortcut_event(app_, ShortcutState::kReleased); }
  // Returns a copy taken under the lock, so later deliveries do not change a value a test is
  // checking.
  std::vector<float> buffer() { return *app_->app_state.audio_buffer->lock(); }

  test::ScopedHome home_;
  // DISPLAY is given no value for the test's lifetime, so typing or copying can reach an X server
  // only when a Rig provides one.
  test::ScopedEnv no_display_{"DISPLAY", std::nullopt};
  // Shared because the dictation entry points take the app as a shared_ptr.
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  test::FakeAudioHost* host_ = nullptr;
};

// With no model, the press is turned away at once: one log line and one notification, with no
// events, no tracking, and no request to the host for a device.
TEST_F(DictationTest, PressWhileTheModelLoadsOnlyNotifies) {
  testing::internal::CaptureStderr();
  press();
  release();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dictation] model not loaded yet\n");
  EXPECT_EQ(app_->notifications, Strings{kStillLoading});
  EXPECT_TRUE(app_->events.empty());
  EXPECT_TRUE(app_->tracked.empty());
  EXPECT_EQ(host_->device_requests(), 0);
}

// Each case breaks one step of opening the microphone: no device, config lookup, sample format,
// building the stream, starting it. Every case must end the same way: one microphone notification,
// a single "permission-needed" event with payload "microphone", no recording flag and no stream
// left behind.
TEST_F(DictationTest, MicrophoneFailuresAskForThePermission) {
  load_model();
  struct Case {
    std::optional<test::FakeDeviceSpec> device;
    std::string log;
  };
  // Each spec starts from the default device and changes a single field, so only that step fails.
  test::FakeDeviceSpec bad_config, i32, build, play;
  bad_config.config = fail("Connection refused");
  i32.config = StreamConfig{2, 48000, SampleFormat::kI32};
  build.build_error = "No such entity";
  play.play_error = "Bad state";
  const Case cases[] = {
      {std::nullopt, "[dictation] No input device available"},
      {bad_config, "[dictation] Could not get default input config: Connection refused"},
      {i32, "[dictation] Unsupported sample format I32"},
      {build, "[dictation] Failed to build audio stream: No such entity"},
      {play, "[dictation] Failed to start audio stream: Bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // app_ is reused across cases, so its events and notifications are cleared to make each case's
    // expectations stand alone.
    app_->events.clear();
    app_->notifications.clear();
    host_->device = c.device;
    testing::internal::CaptureStderr();
    press();
    release();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log + "\n");
    EXPECT_EQ(app_->notifications, Strings{kNeedsMicrophone});
    ASSERT_EQ(app_->event_names(), Strings{"permission-needed"});
    EXPECT_EQ(app_->events[0].payload, "microphone");
    EXPECT_FALSE(app_->app_state.is_recording->load());
    EXPECT_FALSE(app_->app_state.mic_stream->lock()->has_value());
  }
  EXPECT_TRUE(app_->tracked.empty());
}

TEST_F(DictationTest, RecordsMonoAtTheDeviceRateAndHandsItOver) {
  load_model();
  // Stereo 16-bit at 44.1 kHz checks downmixing and that capture keeps the device rate.
  host_->device->config = StreamConfig{2, 44100, SampleFormat::kI16};
  press();
  EXPECT_EQ(app_->event_names(), Strings{"recording-started"});
  EXPECT_EQ(app_->windows_shown, Strings{"indicator no-focus"});
  auto stream = host_->last_stream();
  ASSERT_TRUE(stream && stream->playing());

  // Traced through the mix: frame (32767, 32767) gives 1.0. Frame (-32768, 0) gives (-32768/32767
  // + 0) × 0.5, slightly below -0.5. Frame (100, 100) gives 100/32767. The lone trailing 7 is not
  // a whole frame and adds nothing.
  const std::vector<std::int16_t> block = {32767, 32767, -32768, 0, 100, 100, 7};  // a partial frame at the end
  ASSERT_TRUE(stream->deliver(std::span<const std::int16_t>(block)));
  EXPECT_EQ(buffer(), (std::vector<float>{1.0f, (-32768.0f / 32767.0f + 0.0f) * 0.5f, 100.0f / 32767.0f}));
  EXPECT_EQ(app_->app_state.sample_rate->load(), 44100u);

  // A second press while recording repeats the announcements only.
  press();
  // The second press must not open another stream.
  EXPECT_EQ(host_->streams().size(), 1u);
  EXPECT_EQ(app_->event_names(), (Strings{"recording-started", "recording-started"}));

  release();
  // Release drops the stream, and any later delivery is refused.
  EXPECT_TRUE(stream->dropped());
  EXPECT_FALSE(stream->deliver(std::span<const std::int16_t>(block)));
  // The worker runs on its own thread, so the event order is only checked after
  // processing-complete arrives.
  EXPECT_TRUE(app_->wait_for_event("processing-complete"));
  EXPECT_EQ(app_->event_names(), (Strings{"recording-started", "recording-started", "recording-stopped",
                                          "processing-started", "processing-complete"}));
  std::vector<std::string> tracked;
  // Props are dumped as JSON, so events tracked without properties read "null".
  for (const auto& [name, props] : app_->tracked) tracked.push_back(name + props.dump());
  EXPECT_EQ(tracked, (Strings{"recording_startednull", "recording_startednull", "recording_stoppednull",
                              R"(processing_complete{"result":"no_voice_activity"})"}));

  // A release without a recording says nothing.
  release();
  // The unmatched release did not add a second recording-stopped.
  EXPECT_EQ(app_->count("recording-stopped"), 1u);
}

TEST_F(DictationTest, KeepsAtMostFiveMinutes) {
  load_model();
  // Mono at 1000 Hz makes the cap easy to count: 400 one-second blocks go in, and only 300000
  // samples, five minutes at this rate, are kept.
  host_->device->config = StreamConfig{1, 1000, SampleFormat::kU16};
  press();
  // Unsigned 32768 maps to (32768/65535) × 2 − 1, about 0.0000153, so the voice check finds
  // nothing to transcribe.
  const std::vector<std::uint16_t> second(1000, 32768);  // just above the middle: near silence
  for (int i = 0; i < 400; ++i) host_->last_stream()->deliver(std::span<const std::uint16_t>(second));
  EXPECT_EQ(buffer().size(), 300000u);
  EXPECT_EQ(buffer().back(), (32768.0f / 65535.0f) * 2.0f - 1.0f);
  release();
  app_->wait_for_event("processing-complete");
}

TEST_F(DictationTest, LevelMeterReportsTheLastTenthOfASecond) {
  load_model();
  press();
  // Two level events arrive before any audio is delivered, so the first recorded level is the 0.0
  // checked below.
  ASSERT_TRUE(app_->wait_for_event("volume-level", 2));
  // Loud: 25 × RMS is clipped to 1.
  const std::vector<float> loud(4800, 0.5f);
  host_->last_stream()->deliver(std::span<const float>(loud));
  const std::size_t before = app_->count("volume-level");
  // Waiting for two further events rather than one ensures at least one level was computed after
  // the delivery; a value already in flight could predate it.
  ASSERT_TRUE(app_->wait_for_event("volume-level", before + 2));
  // Quiet: 0.01 gives 0.25 exactly for a window of the last 4800 samples.
  const std::vector<float> quiet(4800, 0.01f);
  host_->last_stream()->deliver(std::span<const float>(quiet));
  const std::size_t later = app_->count("volume-level");
  ASSERT_TRUE(app_->wait_for_event("volume-level", later + 2));
  release();
  // Gives the meter time to notice that the recording ended.
  std::this_thread::sleep_for(150ms);
  const auto events = app_->snapshot();
  std::vector<double> levels;
  for (const auto& e : events) {
    if (e.name == "volume-level") levels.push_back(e.payload.get<double>());
  }
  EXPECT_EQ(levels.front(), 0.0);
  EXPECT_NE(std::find(levels.begin(), levels.end(), 1.0), levels.end());
  // The same float expression as the meter, so exact equality with the emitted double holds.
  const double quiet_level = 25.0f * audio::rms(quiet);
  EXPECT_NE(std::find(levels.begin(), levels.end(), quiet_level), levels.end());
  for (double l : levels) EXPECT_TRUE(l >= 0.0 && l <= 1.0) << l;
  // The meter stops with the recording (one more value at most).
  const std::size_t settled = app_->count("volume-level");
  std::this_thread::sleep_for(200ms);
  // No level arrives in the 200 ms after the settled count.
  EXPECT_EQ(app_->count("volume-level"), settled);
  // The worker decodes the loud samples; let it finish before the process ends.
  EXPECT_TRUE(app_->wait_for_event("processing-complete"));
}

TEST_F(DictationTest, AnIdleRecogniserIsWarmedAtThePress) {
  load_model();
  // 46 s of idleness triggers a warm-up at the press, while 30 s does not, so the idle threshold
  // lies between the two.
  const auto long_ago = AppState::Clock::now() - 46s;
  *app_->app_state.last_model_use->lock() = long_ago;
  press();
  EXPECT_TRUE(test::wait_until([&] { return *app_->app_state.last_model_use->lock() != long_ago; }));
  release();
  app_->wait_for_event("processing-complete");

  const auto recently = AppState::Clock::now() - 30s;
  *app_->app_state.last_model_use->lock() = recently;
  press();
  // Leaves a warm-up time to happen; an unchanged timestamp shows none did.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(*app_->app_state.last_model_use->lock(), recently);
  release();
  // The second recording gives the second processing-complete.
  app_->wait_for_event("processing-complete", 2);
}

// A recogniser left idle gives its working memory back; the press that
// re-warms it makes it again.
TEST_F(DictationTest, AnIdleRecogniserFreesItsBuffersUntilThePress) {
  load_model();
  auto& st = app_->app_state;
  auto resident = [&] { return (*st.whisper_state->lock())->resident(); };
  // The cases run in order and share one state. The last case depends on the third having already
  // freed the buffers, so cool_down reports true only when it actually freed something.
  const struct {
    const char* what;
    std::chrono::seconds idle;
    bool recording;
    bool freed;
  } cases[] = {
      {"used 30 s ago", 30s, false, false},
      {"idle, but a recording runs", 46s, true, false},
      {"idle", 46s, false, true},
      {"idle and freed already", 46s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *st.last_model_use->lock() = AppState::Clock::now() - c.idle;
    st.is_recording->store(c.recording);
    EXPECT_EQ(dictation::cool_down(st.whisper_state, st.last_model_use, st.is_recording), c.freed);
    // Reset so the flag from one case does not carry into the next, or into the press below.
    st.is_recording->store(false);
  }
  EXPECT_FALSE(resident());

  // The press after a cool-down makes the buffers resident again.
  press();
  EXPECT_TRUE(test::wait_until(resident));
  release();
  EXPECT_TRUE(app_->wait_for_event("processing-complete"));
}

// The worker on its own, fed with the speech sample.
class WorkerTest : public DictationTest {
 protected:
  dictation::Recording speech_recording() {
    auto wav = test::read_wav(test::speech_sample());
    // Keeps the first three seconds at 16 kHz, which the worker's log reports as 3.0s.
    wav.samples.resize(3 * 16000);
    return {wav.samples, wav.sample_rate, "en", AppState::Clock::now()};
  }
  // What the recogniser makes of the same prepared audio.
  std::string expected_text() {
    // Runs the same preparation and recogniser on a fresh state, so the tests compare against the
    // tiny model's real output rather than a fixed sentence.
    auto prepared = audio::prepare_for_whisper(speech_recording().samples);
    auto state = whisper::State::create(test::tiny_whisper_context());
    auto text = whisper::transcribe(*state, whisper::whisper_params("en", dictation::DICTATION_PROMPT), *prepared);
    EXPECT_TRUE(text);
    return text.value_or("");
  }
  // The result property of the most recent tracked event.
  std::string tracked_result() { return app_->tracked.back().second["result"].get<std::string>(); }
};

TEST_F(WorkerTest, EveryOutcomeEndsWithProcessingComplete) {
  const struct {
    const char* name;
    bool model;
    std::vector<float> samples;
    std::string reason;
  } cases[] = {
      {"silence", true, std::vector<float>(48000, 0.0f), "no_voice_activity"},
      {"too short for one frame", true, std::vector<float>(319, 0.9f), "no_voice_activity"},
      {"no recogniser", false, speech_recording().samples, "whisper_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case keeps events from piling up, and leaves the "no recogniser" case
    // without a model.
    app_ = std::make_shared<test::FakeApp>();
    if (c.model) load_model();
    EXPECT_EQ(dictation::run_worker(app_, {c.samples, 16000, "en", AppState::Clock::now()}), c.reason);
    EXPECT_EQ(app_->event_names(), Strings{"processing-complete"});
    ASSERT_EQ(app_->tracked.size(), 1u);
    EXPECT_EQ(app_->tracked[0].first, "processing_complete");
    EXPECT_EQ(app_->tracked[0].second, (nlohmann::json{{"result", c.reason}}));
  }
}

TEST_F(WorkerTest, TypesTheRecognisedTextIntoTheFocusedWindow) {
  load_model();
  const std::string expected = expected_text();
  ASSERT_FALSE(expected.empty());

  // An X server and window manager; the probe window has focus and writes whatever it is typed to
  // typed.txt.
  test::Rig rig({"x", "wm"});
  const auto out = rig.dir() / "typed.txt";
  test::ChildProcess probe({MIRL_PROBE_WINDOW, out.string()}, test::ChildProcess::Streams::kStdoutCaptured);
  // Waiting for READY ensures the window exists before the worker starts typing.
  ASSERT_EQ(probe.read_line(60s), "READY");

  testing::internal::CaptureStderr();
  const std::string reason = dictation::run_worker(app_, speech_recording());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reason, "success") << err;
  // Typed keys reach the window asynchronously, so the file is polled for up to ten seconds.
  EXPECT_TRUE(test::wait_until([&] { return test::read_file(out) == expected; }, 10s))
      << "typed: " << test::read_file(out) << "\nexpected: " << expected;
  EXPECT_NE(err.find("[dictation] 3.0s of audio -> "), std::string::npos) << err;
  EXPECT_EQ(app_->event_names(), Strings{"processing-complete"});
  EXPECT_EQ(tracked_result(), "success");
}

TEST_F(WorkerTest, WithoutTypingTheTextGoesToTheClipboard) {
  load_model();
  const std::string expected = expected_text();
  // An X server without the XTest extension, so the text cannot be typed and the worker falls back
  // to copying with xclip.
  test::Rig rig({"x-noxtest"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(dictation::run_worker(app_, speech_recording()), "accessibility_missing");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[dictation] accessibility not granted — copied to clipboard instead\n"), std::string::npos);
  EXPECT_EQ(test::run_command({"xclip", "-selection", "clipboard", "-o"}).output, expected);
  EXPECT_EQ(app_->notifications,
            Strings{"Copied to the clipboard — paste with Ctrl+V. Run Mirl in an X11 session to have it typed for you."});
  // permission-needed comes before processing-complete, with payload "accessibility".
  EXPECT_EQ(app_->event_names(), (Strings{"permission-needed", "processing-complete"}));
  EXPECT_EQ(app_->snapshot()[0].payload, "accessibility");
  EXPECT_EQ(tracked_result(), "accessibility_missing");
}

TEST_F(WorkerTest, AFailedCopyStillReportsTheMissingPermission) {
  load_model();
  test::TempDir empty_path;
  // An empty PATH means no clipboard tool can be found. The copy fails, yet the result stays
  // accessibility_missing and only the notification wording changes.
  test::ScopedEnv path("PATH", empty_path.path().string());
  EXPECT_EQ(dictation::run_worker(app_, speech_recording()), "accessibility_missing");
  EXPECT_EQ(app_->notifications,
            Strings{"Mirl needs Accessibility access to type for you. Run it in an X11 session to allow it."});
}

// The real microphone path: a private PulseAudio server whose default source
// hears what is played into "mic_sink".
class PulseDictationTest : public DictationTest {
 protected:
  // The real PulseAudio host replaces the fake, and host_ stays null, so tests in this class must
  // not touch it.
  void SetUp() override { app_->host = platform::make_pulse_host(); }
};

TEST_F(PulseDictationTest, RecordsSpeechPlayedIntoTheMicrophone) {
  load_model();
  test::Rig rig({"pulse"});
  // Four seconds of the speech sample.
  auto wav = test::read_wav(test::speech_sample());
  wav.samples.resize(4 * 16000);
  const auto clip = rig.dir() / "clip.wav";
  test::write_wav(clip, wav.samples, 16000);

  testing::internal::CaptureStderr();
  press();
  ASSERT_TRUE(app_->app_state.is_recording->load());
  rig.play(clip, "mic_sink");
  // The buffer is read after play returns and before release, and about four seconds are expected
  // in it.
  const std::vector<float> recorded = buffer();
  release();
  ASSERT_TRUE(app_->wait_for_event("processing-complete"));
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[dictation] recording from Microphone @ 48000Hz"), std::string::npos) << err;
  // The source runs at 48 kHz, so the 16 kHz clip should arrive as roughly 192000 samples.
  EXPECT_EQ(app_->app_state.sample_rate->load(), 48000u);
  // The whole clip arrives, at the device rate.
  const double seconds = static_cast<double>(recorded.size()) / 48000.0;
  const double sample_seconds = 4.0;
  EXPECT_NEAR(seconds, sample_seconds, 0.5);
  EXPECT_GT(audio::rms(recorded), 0.01f);

  std::size_t levels = 0;
  bool heard = false;
  for (const auto& e : app_->snapshot()) {
    if (e.name != "volume-level") continue;
    ++levels;
    const double l = e.payload.get<double>();
    EXPECT_TRUE(l >= 0.0 && l <= 1.0);
    heard = heard || l > 0.05;
  }
  EXPECT_TRUE(heard);
  // At about 20 levels per second, four seconds should give more than 40.
  EXPECT_GT(levels, static_cast<std::size_t>(sample_seconds * 10));  // about 20 per second
}

TEST_F(PulseDictationTest, AMissingMicrophoneAsksForThePermission) {
  load_model();
  test::Rig rig({"pulse"});
  // Unloading both modules removes the microphone source, so the press must take the no-device
  // path and ask for the permission.
  rig.pactl({"unload-module", "module-remap-source"});
  rig.pactl({"unload-module", "module-null-sink"});
  press();
  EXPECT_EQ(app_->notifications, Strings{kNeedsMicrophone});
  ASSERT_EQ(app_->event_names(), Strings{"permission-needed"});
  EXPECT_EQ(app_->events[0].payload, "microphone");
}

}  // namespace
}  // namespace mirl
