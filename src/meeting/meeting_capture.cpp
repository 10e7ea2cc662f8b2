// Meeting capture: the capture thread owns both streams; the stream callbacks
// append to the shared buffers while `running` is set.
//
// Locking: each buffer has its own mutex, and every party holds at most one of
// them, for one append, clear or length read, and no other lock meanwhile.
// Callbacks fold and resample before they lock.

#include "meeting/meeting_capture.h"

#include <chrono>
#include <functional>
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
// How often a lost stream is tried again while its server or device is away.
constexpr auto kReopenInterval = std::chrono::seconds(2);
constexpr std::uint32_t kRate = WHISPER_SAMPLE_RATE;

// Where the lines of an attempt to open a stream go: the log for the first
// one, nowhere for the attempts to open a lost stream again, which repeat
// while the server is away.
using Say = std::function<void(const std::string&)>;
const Say kToLog = [](const std::string& line) { log_line(line); };
const Say kNowhere = [](const std::string&) {};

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
std::unique_ptr<io::InputStream> open_system_audio(Flag running, Buffer mixed_buffer, Buffer system_buffer,
                                                   io::ErrorCallback on_error, const Say& say) {
  auto stream = io::open_pulse_source(
      "@DEFAULT_MONITOR@", kRate, 1,
      system_audio_handler(std::move(running), std::move(mixed_buffer), std::move(system_buffer)),
      std::move(on_error));
  if (!stream) {
    say("[meeting] start_capture failed: " + stream.error());
    say("[meeting] System audio failed — mic only");
    return nullptr;
  }
  say("[meeting] System audio capturing at 16kHz mono");
  say("[meeting] System audio stream active");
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
                                          io::AudioHost* microphones, io::ErrorCallback on_error, const Say& say) {
  if (!microphones) return nullptr;
  const std::unique_ptr<io::InputDevice> device = microphones->default_input_device();
  if (!device) return nullptr;
  const Expected<std::string> name = device->name();
  const Expected<io::StreamConfig> config = device->default_input_config();
  if (!config) return nullptr;
  say("[meeting] Mic: " + name.value_or("unknown device") + " @ " + std::to_string(config->sample_rate) + "Hz " +
      std::to_string(config->channels) + "ch");
  if (!accepted_mic_format(config->format)) {
    say("[meeting] Unsupported mic sample format: " + std::string(io::format_name(config->format)));
    return nullptr;
  }
  auto stream = device->build_input_stream(
      *config,
      mic_handler(std::move(running), std::move(mixed_buffer), std::move(mic_buffer), config->sample_rate,
                  config->channels),
      std::move(on_error));
  if (!stream) return nullptr;
  if (!(*stream)->play()) return nullptr;  // dropped here
  return std::move(*stream);
}

std::unique_ptr<io::InputStream> start_mic_capture(Flag running, Buffer mixed_buffer, Buffer mic_buffer,
                                                   io::AudioHost* microphones, io::ErrorCallback on_error,
                                                   const Say& say) {
  auto stream = open_mic(std::move(running), std::move(mixed_buffer), std::move(mic_buffer), microphones,
                         std::move(on_error), say);
  say(stream ? "[meeting] Mic stream active" : "[meeting] Mic stream failed");
  return stream;
}

// One stream of the capture. The sound server ends a stream for good when it
// goes away or its device is removed: the error callback then logs the error,
// marks the stream lost and keeps the capture's first loss for the meeting
// thread to tell the user. The watch opens a lost stream again, quietly,
// until the server gives it back. A source that did not open at the start is
// not retried: the user had no such audio in this meeting.
class Source {
 public:
  using Open = std::function<std::unique_ptr<io::InputStream>(io::ErrorCallback, const Say&)>;

  // `log_name` as the log lines call it ("Mic"), `user_name` as the user is
  // told ("microphone").
  Source(std::string log_name, std::string user_name, LostAudio lost_audio, Open open)
      : log_name_(std::move(log_name)),
        user_name_(std::move(user_name)),
        lost_audio_(std::move(lost_audio)),
        open_(std::move(open)) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void open() { stream_ = open_(on_error(), kToLog); }

  void reopen_if_lost() {
    if (!lost_.load(std::memory_order_acquire)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_attempt_) return;
    stream_.reset();  // it delivers nothing any more; closed here, never on its own thread
    lost_.store(false, std::memory_order_release);
    stream_ = open_(on_error(), kNowhere);
    if (stream_) {
      log_line("[meeting] " + log_name_ + " stream active again");
    } else {
      lost_.store(true, std::memory_order_release);
      next_attempt_ = now + kReopenInterval;
    }
  }

  void close() { stream_.reset(); }

 private:
  io::ErrorCallback on_error() {
    return [this](const std::string& error) {
      log_line("[meeting] " + log_name_ + " error: " + error);
      lost_.store(true, std::memory_order_release);
      auto first = lost_audio_->lock();
      if (!*first) *first = "the " + user_name_ + " stream ended (" + error + ")";
    };
  }

  const std::string log_name_;
  const std::string user_name_;
  const LostAudio lost_audio_;
  const Open open_;
  std::atomic<bool> lost_{false};
  std::chrono::steady_clock::time_point next_attempt_;  // of a lost stream's next opening
  std::unique_ptr<io::InputStream> stream_;  // last: closed before the rest goes
};

// Returns once `running` is cleared, logging the buffered whole seconds of
// the mixed buffer whenever that count changes and opening lost streams again.
void watch(const Flag& running, const Buffer& mixed_buffer, Source& system, Source& mic) {
  std::size_t logged_seconds = 0;
  while (running->load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(kWatchInterval);
    if (running->load(std::memory_order_acquire)) {
      system.reopen_if_lost();
      mic.reopen_if_lost();
    }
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
                          LostAudio lost_audio, std::shared_ptr<io::AudioHost> microphones) {
  log_line("[meeting] Starting dual-stream capture (system audio + mic)");
  Source system("System audio", "system audio", lost_audio,
                [&](io::ErrorCallback on_error, const Say& say) {
                  return open_system_audio(running, mixed_buffer, system_buffer, std::move(on_error), say);
                });
  Source mic("Mic", "microphone", lost_audio, [&](io::ErrorCallback on_error, const Say& say) {
    return start_mic_capture(running, mixed_buffer, mic_buffer, microphones.get(), std::move(on_error), say);
  });
  system.open();
  mic.open();
  watch(running, mixed_buffer, system, mic);
  log_line("[meeting] Stopping — dropping streams");
  // Each drop waits for a callback in progress: once the thread ends, no
  // block of this capture reaches the buffers any more.
  system.close();
  mic.close();
}

}  // namespace platform

MeetingAudioCapture::MeetingAudioCapture(std::shared_ptr<io::AudioHost> microphones)
    : running(std::make_shared<std::atomic<bool>>(false)),
      mixed_buffer(std::make_shared<Mutex<std::vector<float>>>()),
      system_buffer(std::make_shared<Mutex<std::vector<float>>>()),
      mic_buffer(std::make_shared<Mutex<std::vector<float>>>()),
      lost_audio(std::make_shared<Mutex<std::optional<std::string>>>()),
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
  lost_audio->lock()->reset();
  try {
    capture_thread_ = std::thread(platform::capture_system_audio, running, mixed_buffer, system_buffer, mic_buffer,
                                  lost_audio, microphones_);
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
