// A scripted audio host for tests of the code that records: the test chooses
// the default device (or none), its name, its default configuration and the
// failures of building and starting a stream, then drives every stream the
// code under test builds.
//
//   test::FakeAudioHost host;
//   host.device->config = platform::StreamConfig{2, 44100, platform::SampleFormat::kF32};
//   ... code under test builds and plays a stream on host ...
//   auto stream = host.last_stream();
//   std::vector<float> samples(882, 0.5f);
//   stream->deliver(std::span<const float>(samples));   // data callback
//   stream->fail("Connection terminated");              // error callback
//   EXPECT_TRUE(stream->dropped());
//
// Like the real layer, a stream delivers only between play() and its drop or
// failure, and dropping it waits for a callback in progress, so no callback
// runs after the stream's destructor has returned.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_input.h"

namespace mirl::test {

// The default device FakeAudioHost hands out, and how it behaves.
struct FakeDeviceSpec {
  Expected<std::string> name = std::string("Fake Microphone");  // or fail("...") for a name error
  // Any format, including ones callers refuse (kI32, kU16, ...).
  Expected<platform::StreamConfig> config = platform::StreamConfig{1, 48000, platform::SampleFormat::kF32};
  std::optional<std::string> build_error;  // build_input_stream fails with this text
  std::optional<std::string> play_error;   // play() fails with this text
};

// One stream built on a fake device; shared by the stream object (owned by the
// code under test) and the test. Every member may be called from any thread.
class FakeStream {
 public:
  FakeStream(platform::StreamConfig config, platform::DataCallback on_data, platform::ErrorCallback on_error,
             std::optional<std::string> play_error)
      : config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)),
        play_error_(std::move(play_error)) {}

  // Calls the data callback with the block on this thread. False, calling
  // nothing, before play() and after the drop or a fail().
  bool deliver(const platform::InputBlock& block) {
    const std::lock_guard lock(mutex_);
    if (!playing_ || dropped_ || failed_) return false;
    on_data_(block);
    return true;
  }

  // Calls the error callback; the stream delivers nothing afterwards, as a
  // failed stream of the real layer. False when already dropped or failed.
  bool fail(const std::string& description) {
    const std::lock_guard lock(mutex_);
    if (dropped_ || failed_) return false;
    failed_ = true;
    on_error_(description);
    return true;
  }

  platform::StreamConfig config() const { return config_; }  // as passed to build_input_stream
  bool playing() const { const std::lock_guard lock(mutex_); return playing_; }
  bool dropped() const { const std::lock_guard lock(mutex_); return dropped_; }
  int play_calls() const { const std::lock_guard lock(mutex_); return play_calls_; }

  // Called by the stream object.
  Expected<void> play() {
    const std::lock_guard lock(mutex_);
    ++play_calls_;
    if (play_error_) return mirl::fail(*play_error_);
    playing_ = true;
    return {};
  }
  void drop() {
    const std::lock_guard lock(mutex_);  // waits for a callback in progress
    dropped_ = true;
    playing_ = false;
  }

 private:

  mutable std::mutex mutex_;
  const platform::StreamConfig config_;
  const platform::DataCallback on_data_;
  const platform::ErrorCallback on_error_;
  const std::optional<std::string> play_error_;
  bool playing_ = false;
  bool dropped_ = false;
  bool failed_ = false;
  int play_calls_ = 0;
};

class FakeAudioHost : public platform::AudioHost {
 public:
  // The default input device; std::nullopt for a machine without one. Set it
  // before the code under test runs.
  std::optional<FakeDeviceSpec> device = FakeDeviceSpec{};

  std::unique_ptr<platform::InputDevice> default_input_device() override {
    const std::lock_guard lock(mutex_);
    ++device_requests_;
    if (!device) return nullptr;
    return std::make_unique<Device>(*this, *device);
  }

  // Every stream built so far, oldest first (failed builds leave none).
  std::vector<std::shared_ptr<FakeStream>> streams() const {
    const std::lock_guard lock(mutex_);
    return streams_;
  }
  std::shared_ptr<FakeStream> last_stream() const {
    const std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
  }
  int device_requests() const {
    const std::lock_guard lock(mutex_);
    return device_requests_;
  }

 private:
  class Stream : public platform::InputStream {
   public:
    explicit Stream(std::shared_ptr<FakeStream> state) : state_(std::move(state)) {}
    ~Stream() override { state_->drop(); }
    Expected<void> play() override { return state_->play(); }

   private:
    std::shared_ptr<FakeStream> state_;
  };

  class Device : public platform::InputDevice {
   public:
    Device(FakeAudioHost& host, FakeDeviceSpec spec) : host_(host), spec_(std::move(spec)) {}
    Expected<std::string> name() const override { return spec_.name; }
    Expected<platform::StreamConfig> default_input_config() const override { return spec_.config; }
    Expected<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::StreamConfig& config,
                                                                        platform::DataCallback on_data,
                                                                        platform::ErrorCallback on_error) override {
      if (spec_.build_error) return mirl::fail(*spec_.build_error);
      auto state = std::make_shared<FakeStream>(config, std::move(on_data), std::move(on_error), spec_.play_error);
      host_.add(state);
      return std::unique_ptr<platform::InputStream>(std::make_unique<Stream>(std::move(state)));
    }

   private:
    FakeAudioHost& host_;
    const FakeDeviceSpec spec_;
  };

  void add(std::shared_ptr<FakeStream> stream) {
    const std::lock_guard lock(mutex_);
    streams_.push_back(std::move(stream));
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  int device_requests_ = 0;
};

}  // namespace mirl::test
