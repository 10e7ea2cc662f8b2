// The audio-input layer on the PulseAudio client API.
//
// Every connection runs its own pa_threaded_mainloop: one event thread that
// dispatches every callback of that context and its stream, so each input
// stream delivers on a thread of its own. libpulse's threading rules shape the
// code below:
// - a pa_* call on a context or stream from any other thread must hold the
//   mainloop lock; callbacks already run with it held (it is recursive);
// - pa_threaded_mainloop_wait() sleeps with the lock released until a callback
//   calls pa_threaded_mainloop_signal();
// - pa_threaded_mainloop_stop() must be called without the lock and never on
//   the event thread; it takes the lock itself (so it waits for a callback in
//   progress) and joins the thread; afterwards no callback runs any more and
//   the objects may be used lock-free by the calling thread.
// Every wait for the server is bounded by kReplyLimit: a stopped or stuck
// server (one that accepts the connection and then answers nothing) counts as
// unavailable after it, instead of after libpulse's own 30 s per request.

#include "platform/audio_input.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

namespace mirl::platform {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI8: return "I8";
    case SampleFormat::kI16: return "I16";
    case SampleFormat::kI24: return "I24";
    case SampleFormat::kI32: return "I32";
    case SampleFormat::kI64: return "I64";
    case SampleFormat::kU8: return "U8";
    case SampleFormat::kU16: return "U16";
    case SampleFormat::kU32: return "U32";
    case SampleFormat::kU64: return "U64";
    case SampleFormat::kF32: return "F32";
    case SampleFormat::kF64: return "F64";
  }
  return "unknown";
}

namespace {

// A source latency and a block length of 10 ms keep level meters lively and
// let a release stop the recording without waiting for a long buffer.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

// How long the server may take over one request: the connection, a query, a
// stream's start. A working server answers within milliseconds, a device
// waking from suspend within a second or two.
constexpr pa_usec_t kReplyLimit = 5 * PA_USEC_PER_SEC;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const { Free(object); }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, Deleter<pa_threaded_mainloop_free>>;
using ContextPtr = std::unique_ptr<pa_context, Deleter<pa_context_unref>>;
using StreamPtr = std::unique_ptr<pa_stream, Deleter<pa_stream_unref>>;
using OperationPtr = std::unique_ptr<pa_operation, Deleter<pa_operation_unref>>;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A client connection to the sound server with its own event thread. The
// server is found as libpulse finds it (PULSE_SERVER, client.conf, the user's
// runtime directory); none is spawned.
class Connection {
 public:
  static Expected<std::unique_ptr<Connection>> open();

  ~Connection() {
    stop();
    if (!context_) return;
    pa_context_set_state_callback(context_.get(), nullptr, nullptr);
    pa_context_disconnect(context_.get());
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_.get(); }
  pa_context* context() const { return context_.get(); }
  std::string error_text() const {
    return pa_strerror(timed_out_ ? PA_ERR_TIMEOUT : pa_context_errno(context_.get()));
  }

  // Wakes the waiter; called from callbacks.
  void signal() const { pa_threaded_mainloop_signal(loop_.get(), 0); }

  // Sleeps until `done()` holds, woken by callbacks; the caller holds the
  // lock. False when kReplyLimit passed first (error_text() then says so).
  template <typename Done>
  bool wait_until(Done done) const {
    const Deadline deadline(*this);
    while (!done()) {
      if (deadline.passed()) {
        timed_out_ = true;
        return false;
      }
      pa_threaded_mainloop_wait(loop_.get());
    }
    return true;
  }

  // Waits until the operation has ended (done, or cancelled when the
  // connection fails); the caller holds the lock. False when it could not
  // start or the server did not finish it in time.
  bool await(pa_operation* started) const {
    const OperationPtr operation(started);
    if (!operation) return false;
    if (wait_until([&] { return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING; })) return true;
    // Its callback writes to the caller's stack, which is about to go.
    pa_operation_cancel(operation.get());
    return false;
  }

  // Ends the event thread; no callback of this connection runs afterwards.
  void stop() {
    if (running_) pa_threaded_mainloop_stop(loop_.get());
    running_ = false;
  }

 private:
  // A timer on the event thread that wakes the waiter once kReplyLimit has
  // passed; made and freed with the lock held.
  class Deadline {
   public:
    explicit Deadline(const Connection& connection)
        : connection_(connection),
          event_(pa_context_rttime_new(connection.context(), pa_rtclock_now() + kReplyLimit, &Deadline::on_time,
                                       this)) {}
    ~Deadline() {
      if (event_) pa_threaded_mainloop_get_api(connection_.loop())->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // Without a timer (none could be made) the wait is libpulse's own.
    bool passed() const { return passed_; }

   private:
    static void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
      auto* deadline = static_cast<Deadline*>(self);
      deadline->passed_ = true;
      deadline->connection_.signal();
    }
    const Connection& connection_;
    pa_time_event* event_;
    bool passed_ = false;  // written on the event thread with the lock held
  };

  Connection() = default;
  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

  MainloopPtr loop_;
  ContextPtr context_;
  bool running_ = false;
  mutable bool timed_out_ = false;  // guarded by the mainloop lock
};

Expected<std::unique_ptr<Connection>> Connection::open() {
  std::unique_ptr<Connection> connection(new Connection);
  connection->loop_.reset(pa_threaded_mainloop_new());
  if (!connection->loop_) return fail("Could not create the PulseAudio event loop");
  connection->context_.reset(pa_context_new(pa_threaded_mainloop_get_api(connection->loop()), "Mirl"));
  if (!connection->context_) return fail("Could not create a PulseAudio context");
  pa_context* context = connection->context();
  pa_context_set_state_callback(context, &Connection::on_state, connection.get());
  // Before the thread starts nothing else touches the context: no lock needed.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(connection->error_text());
  if (pa_threaded_mainloop_start(connection->loop()) < 0) return fail("Could not start the PulseAudio event loop");
  connection->running_ = true;

  const LoopLock lock(connection->loop());
  const auto settled = [context] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  if (!connection->wait_until(settled) || pa_context_get_state(context) != PA_CONTEXT_READY) {
    return fail(connection->error_text());
  }
  return connection;
}

// --- Server queries; the caller holds the connection's lock. ---

struct ServerDefaults {
  std::string source;
  std::string sink;
};

struct SourceDetails {
  std::string name;
  std::string description;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool is_monitor = false;
};

ServerDefaults server_defaults(const Connection& connection) {
  struct Query {
    const Connection* connection;
    ServerDefaults defaults;
  } query{&connection, {}};
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    auto* q = static_cast<Query*>(data);
    if (info && info->default_source_name) q->defaults.source = info->default_source_name;
    if (info && info->default_sink_name) q->defaults.sink = info->default_sink_name;
    q->connection->signal();
  };
  connection.await(pa_context_get_server_info(connection.context(), on_info, &query));
  return query.defaults;
}

std::optional<SourceDetails> source_details(const Connection& connection, const std::string& name) {
  struct Query {
    const Connection* connection;
    std::optional<SourceDetails> source;
  } query{&connection, std::nullopt};
  // Called once per match and once more with eol set (eol < 0: no such source).
  auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (!eol && info) {
      q->source = SourceDetails{info->name, info->description ? info->description : "", info->sample_spec.rate,
                                info->sample_spec.channels, info->monitor_of_sink != PA_INVALID_INDEX};
    }
    q->connection->signal();
  };
  connection.await(pa_context_get_source_info_by_name(connection.context(), name.c_str(), on_info, &query));
  return query.source;
}

std::optional<std::string> sink_monitor(const Connection& connection, const std::string& sink) {
  struct Query {
    const Connection* connection;
    std::optional<std::string> monitor;
  } query{&connection, std::nullopt};
  auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (!eol && info && info->monitor_source_name) q->monitor = info->monitor_source_name;
    q->connection->signal();
  };
  connection.await(pa_context_get_sink_info_by_name(connection.context(), sink.c_str(), on_info, &query));
  return query.monitor;
}

// --- Streams ---

// A float record stream on a connection of its own. It is connected corked,
// so nothing arrives before play(). The server hands over whatever pieces
// its source produced (1 to 5 ms on a null sink's monitor); they are joined
// into blocks of exactly 10 ms, which keeps the block rate steady and lets a
// consumer resample each block on its own without losing a fraction of a
// sample at every edge.
class PulseInputStream final : public InputStream {
 public:
  static Expected<std::unique_ptr<PulseInputStream>> open(const std::string& source, const StreamConfig& config,
                                                          DataCallback on_data, ErrorCallback on_error);

  // Stops the event thread first: once it has ended no callback can run, and
  // closing the connection ends the stream on the server. Stopping needs the
  // mainloop lock, which callbacks hold; `closing_` makes them return at once
  // so a slow data callback cannot keep the lock busy. Must not run inside one
  // of this stream's callbacks (libpulse aborts: the thread cannot join itself).
  ~PulseInputStream() override {
    closing_ = true;
    connection_->stop();
    if (!stream_) return;
    pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
    pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
  }

  Expected<void> play() override;

 private:
  PulseInputStream(std::unique_ptr<Connection> connection, std::size_t block_samples, DataCallback on_data,
                   ErrorCallback on_error)
      : connection_(std::move(connection)),
        block_samples_(block_samples),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {
    pending_.reserve(4 * block_samples_);
  }

  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t, void* self);
  void take(const float* samples, std::size_t count);

  std::unique_ptr<Connection> connection_;  // declared first: outlives the stream
  StreamPtr stream_;
  const std::size_t block_samples_;  // 10 ms of interleaved samples
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<bool> closing_{false};  // the destructor has begun: deliver nothing more
  // Guarded by the mainloop lock (in practice touched on the event thread).
  std::vector<float> pending_;  // the samples of an unfinished block
  bool live_ = false;           // connected and not yet failed
};

Expected<std::unique_ptr<PulseInputStream>> PulseInputStream::open(const std::string& source,
                                                                   const StreamConfig& config, DataCallback on_data,
                                                                   ErrorCallback on_error) {
  if (config.format != SampleFormat::kF32) {
    return fail("Unsupported sample format " + std::string(format_name(config.format)));
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) return fail("Invalid stream configuration");
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  const std::size_t block_frames = std::max<std::size_t>(1, pa_usec_to_bytes(kFragmentUsec, &spec) / pa_frame_size(&spec));

  auto connection = Connection::open();
  if (!connection) return fail(connection.error());
  std::unique_ptr<PulseInputStream> self(new PulseInputStream(std::move(*connection), block_frames * spec.channels,
                                                              std::move(on_data), std::move(on_error)));
  const Connection& conn = *self->connection_;

  const LoopLock lock(conn.loop());
  self->stream_.reset(pa_stream_new(conn.context(), "Mirl input", &spec, &map));
  if (!self->stream_) return fail(conn.error_text());
  pa_stream* stream = self->stream_.get();
  pa_stream_set_state_callback(stream, &PulseInputStream::on_state, self.get());
  pa_stream_set_read_callback(stream, &PulseInputStream::on_read, self.get());

  // fragsize with ADJUST_LATENCY runs the source at a ~10 ms latency instead
  // of its default long buffer. DONT_MOVE: when the source goes away the
  // stream fails (and says so) rather than moving on to whatever device the
  // server picks next.
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) return fail(conn.error_text());
  const auto settled = [stream] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  };
  if (!conn.wait_until(settled) || pa_stream_get_state(stream) != PA_STREAM_READY) return fail(conn.error_text());
  self->live_ = true;
  return self;
}

Expected<void> PulseInputStream::play() {
  const Connection& conn = *connection_;
  const LoopLock lock(conn.loop());
  if (!live_) return fail("The stream has failed: " + conn.error_text());
  struct Cork {
    const Connection* connection;
    bool success = false;
  } cork{&conn};
  auto on_done = [](pa_stream*, int success, void* data) {
    auto* c = static_cast<Cork*>(data);
    c->success = success != 0;
    c->connection->signal();
  };
  if (!conn.await(pa_stream_cork(stream_.get(), 0, on_done, &cork)) || !cork.success) return fail(conn.error_text());
  return {};
}

void PulseInputStream::on_state(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseInputStream*>(data);
  self->connection_->signal();
  // A failure of the stream or of its connection (server gone, source
  // removed) is reported once; the stream delivers nothing after it.
  if (self->live_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    self->live_ = false;
    if (self->on_error_ && !self->closing_) self->on_error_(self->connection_->error_text());
  }
}

void PulseInputStream::on_read(pa_stream* stream, std::size_t, void* data) {
  auto* self = static_cast<PulseInputStream*>(data);
  // (size_t)-1 from pa_stream_readable_size means an error: peek fails then.
  while (!self->closing_ && pa_stream_readable_size(stream) > 0) {
    const void* samples = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
    // A null pointer with a size is a hole (audio the server lost): skipped.
    // Pieces are whole frames in memory blocks aligned for any sample type.
    if (samples) self->take(static_cast<const float*>(samples), bytes / sizeof(float));
    pa_stream_drop(stream);
  }
}

void PulseInputStream::take(const float* samples, std::size_t count) {
  pending_.insert(pending_.end(), samples, samples + count);
  std::size_t done = 0;
  for (; pending_.size() - done >= block_samples_ && !closing_; done += block_samples_) {
    if (on_data_) on_data_(InputBlock(std::span<const float>(pending_.data() + done, block_samples_)));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

// --- Host and device ---

class PulseDevice final : public InputDevice {
 public:
  explicit PulseDevice(SourceDetails source) : source_(std::move(source)) {}

  Expected<std::string> name() const override {
    return source_.description.empty() ? source_.name : source_.description;
  }

  // The source's own rate and channel count as floats: the server converts
  // whatever the hardware delivers, so no device is refused for its format.
  Expected<StreamConfig> default_input_config() const override {
    return StreamConfig{source_.channels, source_.rate, SampleFormat::kF32};
  }

  Expected<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                            ErrorCallback on_error) override {
    auto stream = PulseInputStream::open(source_.name, config, std::move(on_data), std::move(on_error));
    if (!stream) return fail(stream.error());
    return std::unique_ptr<InputStream>(std::move(*stream));
  }

 private:
  SourceDetails source_;
};

class PulseHost final : public AudioHost {
 public:
  // The server's default source. A monitor (what an output plays) is not a
  // microphone: PulseAudio falls back to one when no capture device is left,
  // and that counts as having no input device.
  std::unique_ptr<InputDevice> default_input_device() override {
    auto connection = Connection::open();
    if (!connection) return nullptr;
    const LoopLock lock((*connection)->loop());
    const ServerDefaults defaults = server_defaults(**connection);
    if (defaults.source.empty()) return nullptr;
    auto source = source_details(**connection, defaults.source);
    if (!source || source->is_monitor) return nullptr;
    return std::make_unique<PulseDevice>(std::move(*source));
  }

  bool server_reachable() override { return Connection::open().has_value(); }
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_host() { return std::make_unique<PulseHost>(); }

Expected<std::unique_ptr<InputStream>> open_pulse_source(std::string_view source, std::uint32_t sample_rate,
                                                         std::uint16_t channels, DataCallback on_data,
                                                         ErrorCallback on_error) {
  auto stream = PulseInputStream::open(std::string(source), StreamConfig{channels, sample_rate, SampleFormat::kF32},
                                       std::move(on_data), std::move(on_error));
  if (!stream) return fail(stream.error());
  if (auto played = (*stream)->play(); !played) return fail(played.error());
  return std::unique_ptr<InputStream>(std::move(*stream));
}

SoundServerStatus sound_server_status() {
  auto connection = Connection::open();
  if (!connection) return {};
  const LoopLock lock((*connection)->loop());
  SoundServerStatus status;
  status.reachable = true;
  const ServerDefaults defaults = server_defaults(**connection);
  if (defaults.sink.empty()) return status;
  const auto monitor = sink_monitor(**connection, defaults.sink);
  status.system_audio = monitor && source_details(**connection, *monitor).has_value();
  return status;
}

bool system_audio_available() { return sound_server_status().system_audio; }

}  // namespace mirl::platform
