// The speech recogniser around whisper.cpp: shared model contexts, decoding
// states, the decoding parameters, one-pass transcription and the warm-up.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <whisper.h>

#include "core/expected.h"

namespace mirl::whisper {

// A loaded model. Shared between the dictation state and meeting states;
// freed with the last reference.
class Context {
 public:
  explicit Context(whisper_context* ctx) : ctx_(ctx) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  whisper_context* get() const { return ctx_; }

 private:
  whisper_context* ctx_;
};

// A decoding state with a reference to the context it was made from. A
// decode needs exclusive use of its state.
class State {
 public:
  // nullopt when whisper.cpp cannot create the state.
  static std::optional<State> create(std::shared_ptr<Context> context);
  ~State();
  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  whisper_context* context() const { return context_->get(); }
  whisper_state* get() const { return state_; }

  // Frees whisper.cpp's buffers of this state (its caches and the working
  // memory of each decoding step: tens of MB with the smallest model, hundreds
  // with the large ones) and keeps the model. transcribe and warm_up make
  // them again.
  void release();
  bool resident() const { return state_ != nullptr; }
  // Makes the buffers again after release(); false when whisper.cpp cannot.
  bool make_resident();

 private:
  State(std::shared_ptr<Context> context, whisper_state* state) : context_(std::move(context)), state_(state) {}
  std::shared_ptr<Context> context_;
  whisper_state* state_ = nullptr;
};

// Decoding parameters with owned copies of the texts they point to.
class Params {
 public:
  Params(std::string_view language, std::optional<std::string_view> initial_prompt);
  Params(const Params& other);
  Params& operator=(const Params&) = delete;

  whisper_full_params& raw() { return params_; }
  const whisper_full_params& raw() const { return params_; }

 private:
  void point_at_owned_texts();
  whisper_full_params params_;
  std::optional<std::string> language_;  // nullopt: detect
  std::optional<std::string> prompt_;
};

// Greedy, one candidate, no timestamps, no temperature fallback, no context
// carried between decodes; "auto" (exactly) means detect the language.
Params whisper_params(std::string_view language, std::optional<std::string_view> initial_prompt);

// Decodes 16 kHz mono samples into one trimmed text. Error: "whisper error: {}"
// with NoSamples, InitError (the released state cannot be made again),
// UnableToCalculateSpectrogram, FailedToEncode, FailedToDecode or
// GenericError(n).
Expected<std::string> transcribe(State& state, Params params, std::span<const float> samples);

// A throw-away decode of 1.1 s of silence so the first real decode is fast.
// Logs "[whisper] warm-up took {}".
void warm_up(State& state);

// CPU threads per decode, decided on the first call and kept for the life of
// the process: the CPUs this process may run on, at most 6 (4 when the system
// cannot tell).
int whisper_threads();

// The thread-count rule for a parallelism (0: unknown).
int threads_from_parallelism(unsigned parallelism);

}  // namespace mirl::whisper
