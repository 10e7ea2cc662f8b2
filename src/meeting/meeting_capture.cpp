// Meeting capture: the capture thread owns both streams; the stream callbacks
// append to the shared buffers while `running` is set.
//
// Locking: each buffer has its own mutex, and every party holds at most one of
// them, for one append, clear or length read, and no other lock meanwhile.
// Callbacks fold and resample before they lock.

#include "meeting/meeting_capture.h"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/log.h"
#include "dictation/audio.h"
#include "platform/audio_input.h"

namespace mirl::meeting_capture {

namespace io = mirl::platform;

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(500);
constexpr std::uint32_t kRate = WHISPER_SAMPLE_RATE;

void append(const Buffer& buffer, const std::vector<float>& samples) {
  auto guard = buffer->lock();
  guard->insert(guard->end(), samples.begin(), samples.end());
}

void clear(const Buffer& buffer) { buffer->lock()->clear(); }

// The system audio arrives as 16 kHz mono floats already: appended as it is,
// to the mixed buffer first and to the system buffer second.
io::DataCallback system_audio_handler(Flag running, Buffer mixed_buffer, Buffer system_buffer) {
  return [running = std::move(running), mixed = std::move(mixed_buffer),
          system = std::move(system_buffer)](const io::InputBlock& block) {
    if (!running->load(std::memory_order_relaxed)) return;
    const auto* floats = std::get_if<std::span<const float>>(&block);
    if (!floats || floats->empty()) return;
    const std::vector<float> samples(floats->begin(), floats->end());
    append(mixed, samples);
    append(system, samples);
  };
}

// The default output's monitor stands in for a screen-capture audio stream
// configured for 16 kHz mono. Opening it is one request, so the
// shareable-content, display and output-handler steps of a screen-capture
// framework have no counterpart here: any failure is the start failure.
std::unique_ptr<io::InputStream> open_system_audio(Flag running, Buffer mixed_buffer, Buffer system_buffer) {
  auto stream = io::open_pulse_source(
      "@DEFAULT_MONITOR@", kRate, 1,
      system_audio_handler(std::move(running), std::move(mixed_buffer), std::move(system_buffer)),
      [](const std::string& error) { log_line("[meeting] System audio error: " + error); });
  if (!stream) {
    log_line("[meeting] start_capture failed: " + stream.error());
    log_line("[meeting] System audio failed — mic only");
    return nullptr;
  }
  log_line("[meeting] System audio capturing at 16kHz mono");
  log_line("[meeting] System audio stream active");
  return std::move(*stream);
}

// Folds each device block to mono at once; while capturing, resamples it to
// 16 kHz on its own (nothing carried over between blocks) and appends it to
// the mixed buffer, then to the microphone buffer.
io::DataCallback mic_handler(Flag running, Buffer mixed_buffer, Buffer mic_buffer, std::uint32_t sample_rate,
                             std::uint16_t channels) {
  return [running = std::move(running), mixed = std::move(mixed_buffer), mic = std::move(mic_buffer), sample_rate,
          channels](const io::InputBlock& block) {
    std::vector<float> mono;
    std::visit([&](auto samples) { audio::push_mono(mono, samples, channels); }, block);
    if (!running->load(std::memory_order_relaxed)) return;
    const std::vector<float> resampled = audio::resample_to_16k(mono, sample_rate);
    if (resampled.empty()) return;
    append(mixed, resampled);
    append(mic, resampled);
  };
}

bool accepted_mic_format(io::SampleFormat format) {
  return format == io::SampleFormat::kF32 || format == io::SampleFormat::kI16;
}

std::unique_ptr<io::InputStream> open_mic(Flag running, Buffer mixed_buffer, Buffer mic_buffer,
                                          io::AudioHost* microphones) {
  if (!microphones) return nullptr;
  const std::unique_ptr<io::InputDevice> device = microphones->default_input_device();
  if (!device) return nullptr;
  const Expected<std::string> name = device->name();
  const Expected<io::StreamConfig> config = device->default_input_config();
  if (!config) return nullptr;
  log_line("[meeting] Mic: " + name.value_or("unknown device") + " @ " + std::to_string(config->sample_rate) +
           "Hz " + std::to_string(config->channels) + "ch");
  if (!accepted_mic_format(config->format)) {
    log_line("[meeting] Unsupported mic sample format: " + std::string(io::format_name(config->format)));
    return nullptr;
  }
  auto stream = device->build_input_stream(
      *config,
      mic_handler(std::move(running), std::move(mixed_buffer), std::move(mic_buffer), config->sample_rate,
                  config->channels),
      [](const std::string& error) { log_line("[meeting] Mic error: " + error); });
  if (!stream) return nullptr;
  if (!(*stream)->play()) return nullptr;  // dropped here
  return std::move(*stream);
}

std::unique_ptr<io::InputStream> start_mic_capture(Flag running, Buffer mixed_buffer, Buffer mic_buffer,
                                                   io::AudioHost* microphones) {
  auto stream = open_mic(std::move(running), std::move(mixed_buffer), std::move(mic_buffer), microphones);
  log_line(stream ? "[meeting] Mic stream active" : "[meeting] Mic stream failed");
  return stream;
}

// Returns once `running` is cleared, logging the buffered whole seconds of
// the mixed buffer whenever that count changes.
void watch(const Flag& running, const Buffer& mixed_buffer) {
  std::size_t logged_seconds = 0;
  while (running->load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(kWatchInterval);
    const std::size_t length = mixed_buffer->lock()->size();
    const std::size_t seconds = length / kRate;
    if (seconds != logged_seconds) {
      log_line("[meeting] ~" + std::to_string(seconds) + "s of audio buffered");
      logged_seconds = seconds;
    }
  }
}

}  // namespace

namespace platform {

void capture_system_audio(Flag running, Buffer mixed_buffer, Buffer system_buffer, Buffer mic_buffer,
                          std::shared_ptr<io::AudioHost> microphones) {
  log_line("[meeting] Starting dual-stream capture (system audio + mic)");
  std::unique_ptr<io::InputStream> system_stream = open_system_audio(running, mixed_buffer, system_buffer);
  std::unique_ptr<io::InputStream> mic_stream = start_mic_capture(running, mixed_buffer, mic_buffer, microphones.get());
  watch(running, mixed_buffer);
  log_line("[meeting] Stopping — dropping streams");
  // Each drop waits for a callback in progress: once the thread ends, no
  // block of this capture reaches the buffers any more.
  system_stream.reset();
  mic_stream.reset();
}

}  // namespace platform

MeetingAudioCapture::MeetingAudioCapture(std::shared_ptr<io::AudioHost> microphones)
    : running(std::make_shared<std::atomic<bool>>(false)),
      mixed_buffer(std::make_shared<Mutex<std::vector<float>>>()),
      system_buffer(std::make_shared<Mutex<std::vector<float>>>()),
      mic_buffer(std::make_shared<Mutex<std::vector<float>>>()),
      microphones_(std::move(microphones)) {}

MeetingAudioCapture::~MeetingAudioCapture() {
  running->store(false, std::memory_order_release);
  if (capture_thread_.joinable()) capture_thread_.join();
}

Expected<void> MeetingAudioCapture::start_capture() {
  if (running->load(std::memory_order_acquire)) return fail("Already capturing");
  // A thread of an earlier capture shares the flag and the buffers: were it
  // still watching when the flag is set again, it would keep its streams
  // feeding them. It ends within one watch period of the stop.
  if (capture_thread_.joinable()) capture_thread_.join();
  running->store(true, std::memory_order_release);
  clear(mixed_buffer);
  clear(system_buffer);
  clear(mic_buffer);
  try {
    capture_thread_ = std::thread(platform::capture_system_audio, running, mixed_buffer, system_buffer, mic_buffer,
                                  microphones_);
  } catch (const std::system_error& error) {
    running->store(false, std::memory_order_release);
    return fail(std::string("Could not start the capture thread: ") + error.what());
  }
  return {};
}

Expected<void> MeetingAudioCapture::stop_capture() {
  if (!running->exchange(false, std::memory_order_acq_rel)) return fail("Not capturing");
  return {};
}

bool MeetingAudioCapture::is_running() const { return running->load(std::memory_order_acquire); }

}  // namespace mirl::meeting_capture
