#include "dictation/whisper.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/duration_text.h"
#include "core/log.h"
#include "core/text.h"
#include "dictation/audio.h"
#include "platform/cpu.h"
#include "platform/memory.h"

namespace mirl::whisper {

Context::~Context() {
  if (ctx_ != nullptr) whisper_free(ctx_);
}

std::optional<State> State::create(std::shared_ptr<Context> context) {
  if (!context || context->get() == nullptr) return std::nullopt;
  whisper_state* state = whisper_init_state(context->get());
  if (state == nullptr) return std::nullopt;
  return State(std::move(context), state);
}

State::~State() {
  if (state_ != nullptr) whisper_free_state(state_);
}

void State::release() {
  if (state_ == nullptr) return;
  whisper_free_state(std::exchange(state_, nullptr));
  // The allocator keeps freed blocks of these sizes for reuse by default;
  // the point here is to give them back.
  platform::return_free_memory();
}

bool State::make_resident() {
  if (state_ == nullptr) state_ = whisper_init_state(context_->get());
  return state_ != nullptr;
}

State::State(State&& other) noexcept
    : context_(std::move(other.context_)), state_(std::exchange(other.state_, nullptr)) {}

State& State::operator=(State&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) whisper_free_state(state_);
    context_ = std::move(other.context_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Params::Params(std::string_view language, std::optional<std::string_view> initial_prompt)
    : params_(whisper_full_default_params(WHISPER_SAMPLING_GREEDY)) {
  // whisper.cpp reads both texts up to their first NUL; nothing that reaches
  // here contains one.
  if (language != "auto") language_ = std::string(language);
  if (initial_prompt) prompt_ = std::string(*initial_prompt);
  point_at_owned_texts();
}

Params::Params(const Params& other) : params_(other.params_), language_(other.language_), prompt_(other.prompt_) {
  point_at_owned_texts();
}

void Params::point_at_owned_texts() {
  params_.language = language_ ? language_->c_str() : nullptr;
  params_.initial_prompt = prompt_ ? prompt_->c_str() : nullptr;
}

Params whisper_params(std::string_view language, std::optional<std::string_view> initial_prompt) {
  Params p(language, initial_prompt);
  whisper_full_params& raw = p.raw();
  raw.greedy.best_of = 1;
  raw.n_threads = whisper_threads();
  raw.no_context = true;
  raw.no_timestamps = true;
  raw.print_special = false;
  raw.print_progress = false;
  raw.print_realtime = false;
  raw.print_timestamps = false;
  raw.temperature_inc = 0.0f;
  return p;
}

namespace {

std::string failure_name(int code) {
  switch (code) {
    case -1:
      return "UnableToCalculateSpectrogram";
    case 7:
      return "FailedToEncode";
    case 8:
      return "FailedToDecode";
    default:
      return "GenericError(" + std::to_string(code) + ")";
  }
}

}  // namespace

Expected<std::string> transcribe(State& state, Params params, std::span<const float> samples) {
  if (samples.empty()) return fail("whisper error: NoSamples");
  if (!state.make_resident()) return fail("whisper error: InitError");
  const int rc = whisper_full_with_state(state.context(), state.get(), params.raw(), samples.data(),
                                         static_cast<int>(samples.size()));
  if (rc != 0) return fail("whisper error: " + failure_name(rc));
  std::string joined;
  const int n = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < n; ++i) {
    if (const char* segment = whisper_full_get_segment_text_from_state(state.get(), i)) {
      joined += text::to_utf8_lossy(segment);
    }
  }
  return std::string(text::trim(joined));
}

void warm_up(State& state) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<float> silence(audio::MIN_WHISPER_SAMPLES, 0.0f);
  Params params = whisper_params("en", std::nullopt);
  params.raw().single_segment = true;
  params.raw().max_tokens = 1;
  if (state.make_resident()) {
    (void)whisper_full_with_state(state.context(), state.get(), params.raw(), silence.data(),
                                  static_cast<int>(silence.size()));
  }
  log_line("[whisper] warm-up took " + duration_text(std::chrono::steady_clock::now() - start));
}

int threads_from_parallelism(unsigned parallelism) {
  if (parallelism == 0) return 4;
  return static_cast<int>(std::min(parallelism, 6u));
}

int whisper_threads() {
  // The count of performance cores would come first, but only the macOS
  // sysctl key hw.perflevel0.physicalcpu reports it. Linux has no such key: a
  // `sysctl` child would only cost a process start and put its error line in
  // the log before the fallback decided anyway. So the available parallelism
  // decides directly.
  static const int threads = threads_from_parallelism(platform::available_parallelism());
  return threads;
}

}  // namespace mirl::whisper
