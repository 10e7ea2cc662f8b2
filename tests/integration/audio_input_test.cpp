// The PulseAudio input layer against a private PulseAudio server (tests/rig).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio_input.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::StreamConfig;

// Collects what a stream's callbacks hand over.
class Recorder {
 public:
  // Milliseconds each data callback lingers, so that a drop finds one running.
  std::atomic<int> linger_ms{0};
  // Set by the test once the stream's destructor has returned.
  std::atomic<bool> closed{false};
  // Count of data callbacks in progress right now: raised on entry and lowered after the linger,
  // so the drop test can wait for one to be mid-callback and then check it is back to zero.
  std::atomic<int> running{0};
  std::atomic<int> late{0};  // callbacks that started after `closed`

  // The returned callback captures `this`, so the recorder must outlive the stream. It runs on the
  // stream's thread: the counters are atomics, and everything else it writes is guarded by
  // `mutex_`.
  platform::DataCallback data() {
    return [this](const platform::InputBlock& block) {
      ++running;
      if (closed) ++late;
      // Only float blocks are accepted, so any other sample format fails the test here.
      const auto* floats = std::get_if<std::span<const float>>(&block);
      ASSERT_NE(floats, nullptr);
      double squares = 0;
      // Squares are summed in double so that a long block loses no precision.
      for (float s : *floats) squares += double(s) * s;
      {
        const std::lock_guard lock(mutex_);
        sizes_.push_back(floats->size());
        // RMS is the square root of the mean square. For example, 960 samples of 0.03 give 0.864 /
        // 960 = 0.0009, whose root is 0.03. Empty blocks are still counted in `sizes_` but are
        // kept out of the division.
        if (!floats->empty()) peak_rms_ = std::max(peak_rms_, std::sqrt(squares / double(floats->size())));
        // Holds the thread of the latest callback, which the test compares with its own.
        thread_ = std::this_thread::get_id();
      }
      // The sleep happens after the lock is released, so the accessors never wait out a linger.
      std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
      --running;
    };
  }
  // Errors are collected in the order they arrive, so a test can expect exactly one description.
  platform::ErrorCallback error() {
    return [this](const std::string& description) {
      const std::lock_guard lock(mutex_);
      errors_.push_back(description);
    };
  }

  // Each accessor takes the lock and returns a copy, so the test never reads a vector while the
  // callback grows it.
  std::size_t blocks() const { const std::lock_guard lock(mutex_); return sizes_.size(); }
  std::vector<std::size_t> sizes() const { const std::lock_guard lock(mutex_); return sizes_; }
  double peak_rms() const { const std::lock_guard lock(mutex_); return peak_rms_; }
  std::thread::id thread() const { const std::lock_guard lock(mutex_); return thread_; }
  std::vector<std::string> errors() const { const std::lock_guard lock(mutex_); return errors_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
  std::vector<std::string> errors_;
  double peak_rms_ = 0;
  std::thread::id thread_;
};

// Speech peaks around 0.03 RMS per block; the null sinks play exact zeros.
constexpr double kSpeechRms = 0.01;

// Every block holds exactly 10 ms, whatever pieces the server sent.
void expect_10ms_blocks(const Recorder& recorder, std::size_t samples_per_block) {
  // One copy is taken, so the count and the size come from the same snapshot.
  const auto sizes = recorder.sizes();
  // The count of full-size blocks must equal the number of blocks. For example, 48 kHz stereo
  // gives 480 frames × 2 channels = 960 samples in each 10 ms block.
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), samples_per_block), std::ssize(sizes));
}

// Speaks the speech sample into a sink until the recorder has heard it.
void speak_until_heard(const std::string& sink, const Recorder& recorder) {
  test::ChildProcess paplay({"paplay", "--device=" + sink, test::speech_sample().string()});
  // Polls until some block rises above the speech threshold; the null sinks' exact zeros never get
  // there.
  EXPECT_TRUE(test::wait_until([&] { return recorder.peak_rms() > kSpeechRms; }))
      << "loudest block RMS " << recorder.peak_rms();
}

// rig.sh writes the PulseAudio server's PID first into DIR/pids.
TEST(AudioInput, MicrophoneDelivers10msBlocksBetweenPlayAndDrop) {
  test::Rig rig({"pulse"});
  auto device = platform::make_pulse_host()->default_input_device();
  ASSERT_NE(device, nullptr);
  // `value_or("?")` turns a missing name into a plain mismatch.
  EXPECT_EQ(device->name().value_or("?"), "Microphone");
  const auto config = device->default_input_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->format, SampleFormat::kF32);

  Recorder recorder;
  auto stream = device->build_input_stream(*config, recorder.data(), recorder.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  // Waiting 300 ms shows that a built stream delivers nothing until `play()`.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder.blocks(), 0u) << "delivered before play()";

  ASSERT_TRUE((*stream)->play().has_value());
  speak_until_heard("mic_sink", recorder);
  EXPECT_NE(recorder.thread(), std::this_thread::get_id());
  // 10 ms at 48 kHz is 480 frames, times 2 channels.
  expect_10ms_blocks(recorder, 480 * 2);
  EXPECT_TRUE(recorder.errors().empty());

  // Dropped on another thread in the middle of a callback (blocks keep
  // coming: the rig keeps the sink running), the stream waits for it.
  recorder.linger_ms = 50;
  // Starts at -1 so that a thread that never reaches the read also fails the check.
  int running_after_drop = -1;
  // The drop runs on a second thread that is joined at once. `reset()` destroys the stream while a
  // callback is lingering.
  std::thread([&] {
    ASSERT_TRUE(test::wait_until([&] { return recorder.running > 0; }));
    stream->reset();
    // Set only after the destructor has returned, so any callback that begins afterwards counts as
    // late.
    recorder.closed = true;
    // Sampled right after the destructor returned: a nonzero value means it returned while a
    // callback was still running.
    running_after_drop = recorder.running;
  }).join();
  const std::size_t blocks_at_drop = recorder.blocks();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(running_after_drop, 0);
  EXPECT_EQ(recorder.late, 0);
  // No block may arrive in the 200 ms after the drop, even though the sink keeps producing.
  EXPECT_EQ(recorder.blocks(), blocks_at_drop);
}

TEST(AudioInput, DefaultMonitorRecordsWhatTheSpeakersPlay) {
  test::Rig rig({"pulse"});
  EXPECT_TRUE(platform::system_audio_available());

  Recorder recorder;
  // Opens the monitor of the default sink at 16 kHz mono, without a device object or a `play()`
  // call.
  auto stream = platform::open_pulse_source("@DEFAULT_MONITOR@", 16000, 1, recorder.data(), recorder.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  speak_until_heard("speakers", recorder);
  // 16000 Hz × 10 ms × 1 channel = 160 samples.
  expect_10ms_blocks(recorder, 160);
  EXPECT_TRUE(recorder.errors().empty());
}

TEST(AudioInput, LosingTheSourceOrTheServerFailsTheStream) {
  test::Rig rig({"pulse"});
  auto host = platform::make_pulse_host();
  auto device = host->default_input_device();
  ASSERT_NE(device, nullptr);
  Recorder mic;
  auto mic_stream = device->build_input_stream(*device->default_input_config(), mic.data(), mic.error());
  ASSERT_TRUE(mic_stream.has_value()) << mic_stream.error();
  ASSERT_TRUE((*mic_stream)->play().has_value());
  // At least one block must have arrived before the source is removed, so the error comes from a
  // running stream.
  ASSERT_TRUE(test::wait_until([&] { return mic.blocks() > 0; }));

  // Without the microphone PulseAudio falls back to a monitor as default
  // source, which is no input device.
  rig.pactl({"unload-module", "module-remap-source"});
  ASSERT_TRUE(test::wait_until([&] { return !mic.errors().empty(); }));
  EXPECT_EQ(mic.errors(), std::vector<std::string>{"Entity killed"});
  EXPECT_EQ(host->default_input_device(), nullptr);

  Recorder system;
  auto system_stream = platform::open_pulse_source("@DEFAULT_MONITOR@", 16000, 1, system.data(), system.error());
  ASSERT_TRUE(system_stream.has_value()) << system_stream.error();
  ASSERT_TRUE(test::wait_until([&] { return system.blocks() > 0; }));
  // Kills the PulseAudio server outright, by the PID the rig recorded.
  ASSERT_EQ(kill(rig.first_server(), SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return !system.errors().empty(); }));
  EXPECT_EQ(system.errors(), std::vector<std::string>{"Connection terminated"});
  const std::size_t blocks_at_error = system.blocks();
  std::this_thread::sleep_for(100ms);
  // After the error callback, no further blocks arrive.
  EXPECT_EQ(system.blocks(), blocks_at_error);

  EXPECT_EQ(host->default_input_device(), nullptr);
  EXPECT_FALSE(platform::system_audio_available());
}

TEST(AudioInput, WithoutAnySinkThereIsNoSystemAudio) {
  test::Rig rig({"pulse-nosink"});
  EXPECT_FALSE(platform::system_audio_available());
  const auto stream = platform::open_pulse_source("@DEFAULT_MONITOR@", 16000, 1, [](const auto&) {},
                                                  [](const auto&) {});
  EXPECT_FALSE(stream.has_value());

  // The microphone is still there, at its own format.
  auto device = platform::make_pulse_host()->default_input_device();
  ASSERT_NE(device, nullptr);
  const auto config = device->default_input_config();
  ASSERT_TRUE(config.has_value());
  // This rig's microphone reports 16 kHz mono rather than the 48 kHz stereo of the "pulse" rig.
  EXPECT_EQ(config->sample_rate, 16000u);
  EXPECT_EQ(config->channels, 1u);
}

TEST(AudioInput, WithoutServerNothingIsAvailable) {
  test::TempDir dir;
  // Points the client at a socket path inside an empty temporary folder, so every connection
  // attempt is refused.
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "missing").string());
  EXPECT_EQ(platform::make_pulse_host()->default_input_device(), nullptr);
  EXPECT_FALSE(platform::system_audio_available());
  const auto stream = platform::open_pulse_source("@DEFAULT_MONITOR@", 16000, 1, [](const auto&) {},
                                                  [](const auto&) {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), "Connection refused");
}

}  // namespace
}  // namespace mirl
