// Meeting capture: system audio and microphone from a private PulseAudio
// server (tests/rig), and a scripted microphone where a test needs to choose
// each block or make the device misbehave.

#include "meeting/meeting_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include "dictation/audio.h"
#include "platform/audio_input.h"
#include "support/fake_audio.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using meeting_capture::Buffer;
using meeting_capture::MeetingAudioCapture;
using platform::SampleFormat;
using platform::StreamConfig;
using Strings = std::vector<std::string>;

// Sends standard error, where log lines go, to a file while it lives, so a
// test can wait for a line while the capture runs. Shows the log when the
// test has failed.
class CapturedLog {
 public:
  CapturedLog() : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedLog() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (testing::Test::HasFailure()) std::cout << "--- log ---\n" << test::read_file(path()) << std::flush;
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The lines that begin with `prefix`, in order.
  Strings lines(std::string_view prefix = "") const {
    std::istringstream in(test::read_file(path()));
    Strings found;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }
  int count(std::string_view prefix) const { return static_cast<int>(lines(prefix).size()); }
  bool wait_for(std::string_view prefix, int times = 1) const {
    return test::wait_until([&] { return count(prefix) >= times; });
  }

 private:
  std::filesystem::path path() const { return dir_ / "stderr.log"; }

  test::TempDir dir_;
  int saved_;
};

std::vector<float> contents(const Buffer& buffer) { return *buffer->lock(); }

double energy(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return sum;
}

float peak(std::span<const float> samples) {
  float p = 0;
  for (float s : samples) p = std::max(p, std::abs(s));
  return p;
}

// The span from the first to the last 10 ms frame that carries the tone, in
// samples, and the RMS over it. A partial frame at either edge may count.
struct ToneSpan {
  std::size_t length = 0;
  float rms = 0;
};
ToneSpan tone_span(const std::vector<float>& samples) {
  constexpr std::size_t kFrame = 160;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t f = 0; (f + 1) * kFrame <= samples.size(); ++f) {
    if (audio::rms(std::span(samples).subspan(f * kFrame, kFrame)) > 0.1f) {
      if (!first) first = f;
      last = f;
    }
  }
  if (!first) return {};
  const auto span = std::span(samples).subspan(*first * kFrame, (last - *first + 1) * kFrame);
  return {span.size(), audio::rms(span)};
}

std::vector<float> tone(double seconds, unsigned rate) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * double(i) / rate));
  }
  return samples;
}

// Three buffers as they are once the capture thread has ended.
struct Captured {
  std::vector<float> mixed, system, mic;
};
Captured stop_and_join(std::unique_ptr<MeetingAudioCapture> capture) {
  EXPECT_TRUE(capture->stop_capture().has_value());
  const Buffer mixed = capture->mixed_buffer, system = capture->system_buffer, mic = capture->mic_buffer;
  capture.reset();  // joins the capture thread: its streams are closed
  return {contents(mixed), contents(system), contents(mic)};
}

TEST(MeetingCaptureRig, EachSourceLandsInTheMixedBufferAndItsOwnAt16kHz) {
  test::Rig rig({"pulse"});
  const auto host = std::shared_ptr<platform::AudioHost>(platform::make_pulse_host());
  // 2 s at the sinks' rate; the microphone records it at 48 kHz in stereo.
  const std::filesystem::path clip = rig.dir() / "tone.wav";
  test::write_wav(clip, tone(2.0, 48000), 48000);

  struct Case {
    std::string sink;
    bool system;  // the sound is the system's output, else the user's voice
  };
  for (const Case& c : {Case{"speakers", true}, Case{"mic_sink", false}}) {
    SCOPED_TRACE(c.sink);
    CapturedLog log;
    auto capture = std::make_unique<MeetingAudioCapture>(host);
    ASSERT_TRUE(capture->start_capture().has_value());
    ASSERT_TRUE(log.wait_for("[meeting] Mic stream active"));
    EXPECT_EQ(log.lines("[meeting]"),
              (Strings{"[meeting] Starting dual-stream capture (system audio + mic)",
                       "[meeting] System audio capturing at 16kHz mono", "[meeting] System audio stream active",
                       "[meeting] Mic: Microphone @ 48000Hz 2ch", "[meeting] Mic stream active"}));

    const Buffer source = c.system ? capture->system_buffer : capture->mic_buffer;
    rig.play(clip, c.sink);
    // The tone has been recorded to its end once silence follows it.
    ASSERT_TRUE(test::wait_until([&] {
      const auto samples = contents(source);
      return tone_span(samples).length > 0 && samples.size() > 1600 &&
             peak(std::span(samples).last(1600)) < 0.01f;
    }));
    const Captured got = stop_and_join(std::move(capture));

    const auto& heard = c.system ? got.system : got.mic;
    const auto& silent = c.system ? got.mic : got.system;
    const ToneSpan span = tone_span(heard);
    EXPECT_NEAR(double(span.length), 32000.0, 480.0);
    EXPECT_NEAR(span.rms, 0.3535f, 0.01f);
    EXPECT_LT(peak(silent), 1e-3f);
    EXPECT_FALSE(silent.empty());
    // Every block of either source went whole into the mixed buffer too.
    EXPECT_EQ(got.mixed.size(), got.system.size() + got.mic.size());
    EXPECT_NEAR(energy(got.mixed), energy(got.system) + energy(got.mic), 1e-3 * energy(heard));
    EXPECT_EQ(log.count("[meeting] Stopping — dropping streams"), 1);
  }
}

TEST(MeetingCaptureRig, WithoutSystemAudioTheMicrophoneRecordsAlone) {
  test::Rig rig({"pulse-nosink"});
  CapturedLog log;
  auto capture = std::make_unique<MeetingAudioCapture>(platform::make_pulse_host());
  ASSERT_TRUE(capture->start_capture().has_value());
  ASSERT_TRUE(log.wait_for("[meeting] Mic stream active"));
  const Strings lines = log.lines("[meeting]");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[1].starts_with("[meeting] start_capture failed: ")) << lines[1];
  EXPECT_GT(lines[1].size(), std::string_view("[meeting] start_capture failed: ").size());
  EXPECT_EQ(lines[2], "[meeting] System audio failed — mic only");
  EXPECT_EQ(lines[3], "[meeting] Mic: Microphone @ 16000Hz 1ch");

  // Speak 1 s into the microphone's pipe as 16-bit samples.
  std::string pcm;
  for (float s : tone(1.0, 16000)) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f)));
    pcm += static_cast<char>(v & 0xFF);
    pcm += static_cast<char>(v >> 8);
  }
  const int fifo = ::open((rig.dir() / "pulse/mic.fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  EXPECT_EQ(::write(fifo, pcm.data(), pcm.size()), std::ssize(pcm));
  ::close(fifo);
  // The pipe delivers only what is written to it.
  ASSERT_TRUE(test::wait_until([&] { return contents(capture->mic_buffer).size() >= 16000; }));

  const Captured got = stop_and_join(std::move(capture));
  EXPECT_EQ(got.mic.size(), 16000u);
  EXPECT_NEAR(tone_span(got.mic).rms, 0.3535f, 0.01f);
  EXPECT_TRUE(got.system.empty());
  EXPECT_EQ(got.mixed, got.mic);
}

TEST(MeetingCaptureRig, MicrophoneFailuresLeaveTheSystemAudioAlone) {
  test::Rig rig({"pulse"});
  const std::string kMicLine = "[meeting] Mic: Fake Microphone @ 48000Hz 1ch";
  const std::string kFailed = "[meeting] Mic stream failed";
  struct Case {
    std::string name;
    std::optional<test::FakeDeviceSpec> device;
    Strings mic_lines;
    std::size_t streams_built;
  };
  auto spec = [](auto change) {
    test::FakeDeviceSpec s;
    change(s);
    return std::optional(s);
  };
  const Case cases[] = {
      {"no device", std::nullopt, {kFailed}, 0},
      {"no configuration", spec([](auto& s) { s.config = fail("Device busy"); }), {kFailed}, 0},
      {"unsigned 16-bit",
       spec([](auto& s) { s.config = StreamConfig{1, 48000, SampleFormat::kU16}; }),
       {kMicLine, "[meeting] Unsupported mic sample format: U16", kFailed},
       0},
      {"build fails", spec([](auto& s) { s.build_error = "Device busy"; }), {kMicLine, kFailed}, 0},
      {"play fails", spec([](auto& s) { s.play_error = "Device busy"; }), {kMicLine, kFailed}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto host = std::make_shared<test::FakeAudioHost>();
    host->device = c.device;
    CapturedLog log;
    auto capture = std::make_unique<MeetingAudioCapture>(host);
    ASSERT_TRUE(capture->start_capture().has_value());
    ASSERT_TRUE(log.wait_for(kFailed));
    Strings mic_lines;
    for (const auto& line : log.lines("[meeting]")) {
      if (line.starts_with("[meeting] Mic") || line.starts_with("[meeting] Unsupported")) mic_lines.push_back(line);
    }
    EXPECT_EQ(mic_lines, c.mic_lines);
    EXPECT_EQ(log.count("[meeting] System audio stream active"), 1);
    // The monitor delivers silence while nothing plays: the system audio runs.
    ASSERT_TRUE(test::wait_until([&] { return !contents(capture->system_buffer).empty(); }));

    const Captured got = stop_and_join(std::move(capture));
    EXPECT_TRUE(got.mic.empty());
    EXPECT_EQ(got.mixed, got.system);
    ASSERT_EQ(host->streams().size(), c.streams_built);
    for (const auto& stream : host->streams()) EXPECT_TRUE(stream->dropped());
  }
}

// A capture whose microphone is scripted and whose system audio is missing (no
// sound server), so only the blocks a test delivers reach the buffers.
class ScriptedMicrophone : public testing::Test {
 protected:
  // Starts the capture and returns the microphone stream once it plays.
  std::shared_ptr<test::FakeStream> start() {
    const int active = log.count("[meeting] Mic stream active");
    EXPECT_TRUE(capture.start_capture().has_value());
    EXPECT_TRUE(log.wait_for("[meeting] Mic stream active", active + 1));
    return host->last_stream();
  }

  std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
  test::TempDir dir;
  test::ScopedEnv no_server{"PULSE_SERVER", "unix:" + (dir / "missing").string()};
  CapturedLog log;
  MeetingAudioCapture capture{host};
  // 10 ms of the default fake microphone (48 kHz, mono) and what it becomes.
  const std::vector<float> block = std::vector<float>(480, 0.25f);
  const std::vector<float> appended = std::vector<float>(160, 0.25f);
};

TEST_F(ScriptedMicrophone, BlocksAreFoldedToMonoAndResampledTo16kHz) {
  const std::vector<std::int16_t> quarter_i16(320, 8192);  // 2 channels, 160 frames of 8192 / 32767
  std::vector<float> stereo_f32;
  for (int i = 0; i < 480; ++i) stereo_f32.insert(stereo_f32.end(), {0.75f, 0.25f});
  struct Case {
    StreamConfig config;
    platform::InputBlock block;
    std::vector<float> appended;
  };
  const Case cases[] = {
      {{2, 48000, SampleFormat::kF32}, std::span<const float>(stereo_f32), std::vector<float>(160, 0.5f)},
      {{2, 16000, SampleFormat::kI16}, std::span<const std::int16_t>(quarter_i16),
       std::vector<float>(160, 8192 / 32767.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::format_name(c.config.format));
    host->device->config = c.config;
    const auto stream = start();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->config().channels, c.config.channels);
    EXPECT_EQ(stream->config().sample_rate, c.config.sample_rate);
    ASSERT_TRUE(stream->deliver(c.block));
    EXPECT_EQ(contents(capture.mic_buffer), c.appended);
    EXPECT_EQ(contents(capture.mixed_buffer), c.appended);
    EXPECT_TRUE(contents(capture.system_buffer).empty());
    ASSERT_TRUE(capture.stop_capture().has_value());
  }
  const Strings lines = log.lines("[meeting]");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[meeting] System audio failed — mic only"), 2);
  EXPECT_EQ(lines[1], "[meeting] start_capture failed: Connection refused");
}

// A stream the layer ends (its device removed, its server gone) is logged,
// its loss kept for the meeting to tell, and it is opened again at the next
// watch while the capture goes on. The first loss is the one kept; the next
// capture starts without one.
TEST_F(ScriptedMicrophone, AnEndedStreamIsLoggedNotedAndOpenedAgain) {
  const auto stream = start();
  ASSERT_TRUE(stream->fail("Device unplugged"));
  EXPECT_EQ(log.count("[meeting] Mic error: Device unplugged"), 1);
  EXPECT_TRUE(capture.is_running());
  EXPECT_EQ(*capture.lost_audio->lock(), "the microphone stream ended (Device unplugged)");

  ASSERT_TRUE(log.wait_for("[meeting] Mic stream active again"));
  EXPECT_TRUE(stream->dropped());
  const auto again = host->last_stream();
  ASSERT_NE(again, stream);
  ASSERT_TRUE(again->deliver(std::span<const float>(block)));
  EXPECT_EQ(contents(capture.mic_buffer), appended);
  EXPECT_EQ(contents(capture.mixed_buffer), appended);

  ASSERT_TRUE(again->fail("Entity killed"));
  EXPECT_EQ(*capture.lost_audio->lock(), "the microphone stream ended (Device unplugged)");
  ASSERT_TRUE(capture.stop_capture().has_value());
  start();
  EXPECT_FALSE(capture.lost_audio->lock()->has_value());
}

TEST_F(ScriptedMicrophone, StartAndStopAreRefusedWhenTheyWouldChangeNothing) {
  const auto refused = capture.stop_capture();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not capturing");

  const auto stream = start();
  ASSERT_TRUE(stream->deliver(std::span<const float>(block)));
  const auto again = capture.start_capture();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Already capturing");
  EXPECT_TRUE(capture.is_running());
  EXPECT_EQ(contents(capture.mixed_buffer), appended);  // not emptied

  ASSERT_TRUE(capture.stop_capture().has_value());
  EXPECT_FALSE(capture.is_running());
  EXPECT_EQ(capture.stop_capture().error(), "Not capturing");
  ASSERT_TRUE(log.wait_for("[meeting] Stopping"));
  EXPECT_EQ(log.count("[meeting] Starting dual-stream capture"), 1);
  EXPECT_EQ(host->device_requests(), 1);
}

TEST_F(ScriptedMicrophone, NoBlockReachesTheBuffersAfterTheStop) {
  const auto stream = start();
  ASSERT_TRUE(stream->deliver(std::span<const float>(block)));
  ASSERT_TRUE(capture.stop_capture().has_value());
  // The capture thread is still asleep in its watch period: the stream is
  // open and its callback runs, but the cleared flag keeps the block out.
  ASSERT_TRUE(stream->deliver(std::span<const float>(block)));
  EXPECT_EQ(contents(capture.mixed_buffer), appended);
  EXPECT_EQ(contents(capture.mic_buffer), appended);
  ASSERT_TRUE(log.wait_for("[meeting] Stopping"));
  EXPECT_TRUE(test::wait_until([&] { return stream->dropped(); }));
}

TEST_F(ScriptedMicrophone, RestartRightAfterAStopEndsTheOldCaptureFirst) {
  const auto old_stream = start();
  ASSERT_TRUE(capture.stop_capture().has_value());
  // Within the old thread's watch period: it would see the flag set again.
  ASSERT_TRUE(capture.start_capture().has_value());
  EXPECT_EQ(log.count("[meeting] Stopping — dropping streams"), 1);
  EXPECT_TRUE(old_stream->dropped());
  EXPECT_FALSE(old_stream->deliver(std::span<const float>(block)));

  ASSERT_TRUE(log.wait_for("[meeting] Mic stream active", 2));
  ASSERT_EQ(host->streams().size(), 2u);
  ASSERT_TRUE(host->streams()[1]->deliver(std::span<const float>(block)));
  EXPECT_EQ(contents(capture.mixed_buffer), appended);
}

TEST_F(ScriptedMicrophone, WatchLoopLogsTheBufferedSecondsWhenTheyChange) {
  host->device->config = StreamConfig{1, 16000, SampleFormat::kF32};
  const auto stream = start();
  const std::vector<float> half_second(8000, 0.1f), more(11200, 0.1f);
  ASSERT_TRUE(stream->deliver(std::span<const float>(half_second)));
  std::this_thread::sleep_for(1200ms);  // two watch periods with 0 s buffered, as at the start
  EXPECT_EQ(log.count("[meeting] ~"), 0);

  ASSERT_TRUE(stream->deliver(std::span<const float>(more)));  // 1.2 s in all
  ASSERT_TRUE(log.wait_for("[meeting] ~1s of audio buffered"));
  std::vector<float> taken = std::move(*capture.mixed_buffer->lock());  // as the meeting thread drains it
  capture.mixed_buffer->lock()->clear();
  EXPECT_EQ(taken.size(), 19200u);
  ASSERT_TRUE(log.wait_for("[meeting] ~0s of audio buffered"));
  EXPECT_EQ(log.lines("[meeting] ~"), (Strings{"[meeting] ~1s of audio buffered", "[meeting] ~0s of audio buffered"}));
}

}  // namespace
}  // namespace mirl
