// What whisper.cpp 1.9.5 makes of a legacy ggml model's header: the weight
// type its ftype stands for, and every tensor it then creates and wants once
// from the file, each of its exact shape and type (whisper.cpp's model
// layout: an encoder and a decoder of the header's layer counts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <ggml.h>

namespace mirl::models {

struct WhisperHeader {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// The type of the large weights, as ggml_ftype_to_ggml_type gives it; nothing
// where that call aborts.
std::optional<ggml_type> whisper_weight_type(std::int32_t ftype);

// A shape in ggml order (ne[0] first), unused dimensions 1.
using TensorShape = std::array<std::int64_t, 4>;

struct WantedTensor {
  TensorShape ne;
  ggml_type type;
  std::int64_t index;  // its place among all the tensors the header calls for
};

// The tensors of a header whose sizes are positive and whose weight type is
// known.
class WhisperTensorSet {
 public:
  explicit WhisperTensorSet(const WhisperHeader& header);

  std::int64_t count() const;
  // The tensor whisper.cpp creates under `name`, if it creates one.
  std::optional<WantedTensor> find(std::string_view name) const;

 private:
  std::optional<WantedTensor> in_layer(std::string_view name, std::string_view prefix, std::int32_t layers,
                                       std::int64_t per_layer) const;

  WhisperHeader h_;
  ggml_type weights_;
  ggml_type convolutions_;
};

}  // namespace mirl::models
