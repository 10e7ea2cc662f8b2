/*
 * Describes every tensor a whisper model with a given header must hold. whisper_weight_type turns
 * the header's ftype into a ggml type without aborting, count() says how many tensors the header
 * calls for, and find() maps a tensor name to its shape, storage type and index. Indexes run from
 * 0 to count()-1 without gaps: the encoder's own seven, its layers, the decoder's own four, then
 * its layers. The file check sizes its seen-flags by count() and looks up each stored tensor with
 * find().
 */
#include "models/whisper_tensors.h"

#include <string>

namespace mirl::models {

namespace {

// ftype values carry the quantisation version in their thousands.
constexpr std::int32_t kQuantVersionFactor = GGML_QNT_VERSION_FACTOR;

// What a tensor holds, in units of the state s: the shape kinds of whisper.cpp's
// model (ggml order, ne[0] first) and the type each is stored in.
enum class Shape { kState, kFourState, kStateByState, kStateByFourState, kFourStateByState };
// kF32 tensors are always GGML_TYPE_F32; kWeights tensors take the model's weight type from the
// header.
enum class Storage { kF32, kWeights };

struct LayerTensor {
  std::string_view suffix;
  Shape shape;
  Storage storage;
};

// A layer's tensors, in whisper.cpp's order; a decoder layer adds the
// cross-attention ones.
constexpr LayerTensor kLayerTensors[] = {
    {"mlp_ln.weight", Shape::kState, Storage::kF32},
    {"mlp_ln.bias", Shape::kState, Storage::kF32},
    {"mlp.0.weight", Shape::kStateByFourState, Storage::kWeights},
    {"mlp.0.bias", Shape::kFourState, Storage::kF32},
    {"mlp.2.weight", Shape::kFourStateByState, Storage::kWeights},
    {"mlp.2.bias", Shape::kState, Storage::kF32},
    {"attn_ln.weight", Shape::kState, Storage::kF32},
    {"attn_ln.bias", Shape::kState, Storage::kF32},
    {"attn.query.weight", Shape::kStateByState, Storage::kWeights},
    {"attn.query.bias", Shape::kState, Storage::kF32},
    {"attn.key.weight", Shape::kStateByState, Storage::kWeights},
    {"attn.value.weight", Shape::kStateByState, Storage::kWeights},
    {"attn.value.bias", Shape::kState, Storage::kF32},
    {"attn.out.weight", Shape::kStateByState, Storage::kWeights},
    {"attn.out.bias", Shape::kState, Storage::kF32},
    {"cross_attn_ln.weight", Shape::kState, Storage::kF32},
    {"cross_attn_ln.bias", Shape::kState, Storage::kF32},
    {"cross_attn.query.weight", Shape::kStateByState, Storage::kWeights},
    {"cross_attn.query.bias", Shape::kState, Storage::kF32},
    {"cross_attn.key.weight", Shape::kStateByState, Storage::kWeights},
    {"cross_attn.value.weight", Shape::kStateByState, Storage::kWeights},
    {"cross_attn.value.bias", Shape::kState, Storage::kF32},
    {"cross_attn.out.weight", Shape::kStateByState, Storage::kWeights},
    {"cross_attn.out.bias", Shape::kState, Storage::kF32},
};
// Per layer, an encoder uses the first 15 entries of kLayerTensors (through attn.out.bias) and a
// decoder uses all 24.
constexpr std::int64_t kEncoderLayerTensors = 15;
constexpr std::int64_t kDecoderLayerTensors = 24;
constexpr std::int64_t kEncoderTensors = 7;  // positional embedding, two convolutions, final norm
constexpr std::int64_t kDecoderTensors = 4;  // positional and token embeddings, final norm

// Maps a shape kind to ggml dimensions for state s: with s = 64, kStateByFourState gives {64, 256,
// 1, 1}. The final return is reached only by a value outside the enum.
TensorShape shape_of(Shape shape, std::int64_t s) {
  switch (shape) {
    case Shape::kState: return {s, 1, 1, 1};
    case Shape::kFourState: return {4 * s, 1, 1, 1};
    case Shape::kStateByState: return {s, s, 1, 1};
    case Shape::kStateByFourState: return {s, 4 * s, 1, 1};
    case Shape::kFourStateByState: return {4 * s, s, 1, 1};
  }
  return {};
}

}  // namespace

// ggml's own table (ggml_ftype_to_ggml_type), without its abort.
std::optional<ggml_type> whisper_weight_type(std::int32_t ftype) {
  // The remainder drops the quantisation version, so ftype 1 and 1001 map alike; a negative ftype
  // keeps a negative remainder and falls to the default.
  switch (ftype % kQuantVersionFactor) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    case GGML_FTYPE_MOSTLY_IQ2_XXS: return GGML_TYPE_IQ2_XXS;
    case GGML_FTYPE_MOSTLY_IQ2_XS: return GGML_TYPE_IQ2_XS;
    case GGML_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_XXS;
    case GGML_FTYPE_MOSTLY_IQ1_S: return GGML_TYPE_IQ1_S;
    case GGML_FTYPE_MOSTLY_IQ4_NL: return GGML_TYPE_IQ4_NL;
    case GGML_FTYPE_MOSTLY_IQ3_S: return GGML_TYPE_IQ3_S;
    case GGML_FTYPE_MOSTLY_IQ2_S: return GGML_TYPE_IQ2_S;
    case GGML_FTYPE_MOSTLY_IQ4_XS: return GGML_TYPE_IQ4_XS;
    case GGML_FTYPE_MOSTLY_IQ1_M: return GGML_TYPE_IQ1_M;
    case GGML_FTYPE_MOSTLY_BF16: return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_MXFP4: return GGML_TYPE_MXFP4;
    case GGML_FTYPE_MOSTLY_NVFP4: return GGML_TYPE_NVFP4;
    case GGML_FTYPE_MOSTLY_Q1_0: return GGML_TYPE_Q1_0;
    case GGML_FTYPE_MOSTLY_Q2_0: return GGML_TYPE_Q2_0;
    default: return std::nullopt;
  }
}

// The F16 fallback applies only to an unknown ftype, which header_problem refuses before the
// tensor walk builds this set.
WhisperTensorSet::WhisperTensorSet(const WhisperHeader& header)
    : h_(header),
      weights_(whisper_weight_type(header.ftype).value_or(GGML_TYPE_F16)),
      // Convolutions keep f16 unless the whole model is f32.
      convolutions_(weights_ == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16) {}

// With 4 audio and 4 text layers: 7 + 15*4 + 4 + 24*4 = 167 tensors.
std::int64_t WhisperTensorSet::count() const {
  return kEncoderTensors + kEncoderLayerTensors * h_.n_audio_layer + kDecoderTensors +
         kDecoderLayerTensors * h_.n_text_layer;
}

std::optional<WantedTensor> WhisperTensorSet::find(std::string_view name) const {
  // Every shape uses the audio state; header_problem has already required it to equal the text
  // state.
  const std::int64_t s = h_.n_audio_state;
  // The decoder's own tensors start after all the encoder's; with 4 audio layers, decoder_start =
  // 7 + 60 = 67.
  const std::int64_t decoder_start = kEncoderTensors + kEncoderLayerTensors * h_.n_audio_layer;
  const ggml_type f32 = GGML_TYPE_F32;
  if (name == "encoder.positional_embedding") return WantedTensor{{s, h_.n_audio_ctx, 1, 1}, f32, 0};
  if (name == "encoder.conv1.weight") return WantedTensor{{3, h_.n_mels, s, 1}, convolutions_, 1};
  if (name == "encoder.conv1.bias") return WantedTensor{{1, s, 1, 1}, f32, 2};
  if (name == "encoder.conv2.weight") return WantedTensor{{3, s, s, 1}, convolutions_, 3};
  if (name == "encoder.conv2.bias") return WantedTensor{{1, s, 1, 1}, f32, 4};
  if (name == "encoder.ln_post.weight") return WantedTensor{{s, 1, 1, 1}, f32, 5};
  if (name == "encoder.ln_post.bias") return WantedTensor{{s, 1, 1, 1}, f32, 6};
  if (name == "decoder.positional_embedding") return WantedTensor{{s, h_.n_text_ctx, 1, 1}, f32, decoder_start};
  if (name == "decoder.token_embedding.weight") {
    return WantedTensor{{s, h_.n_vocab, 1, 1}, weights_, decoder_start + 1};
  }
  if (name == "decoder.ln.weight") return WantedTensor{{s, 1, 1, 1}, f32, decoder_start + 2};
  if (name == "decoder.ln.bias") return WantedTensor{{s, 1, 1, 1}, f32, decoder_start + 3};
  // in_layer gives an index within its blocks; these offsets place encoder layers after the
  // encoder's seven and decoder layers after the decoder's own four.
  if (auto t = in_layer(name, "encoder.blocks.", h_.n_audio_layer, kEncoderLayerTensors)) {
    t->index += kEncoderTensors;
    return t;
  }
  if (auto t = in_layer(name, "decoder.blocks.", h_.n_text_layer, kDecoderLayerTensors)) {
    t->index += decoder_start + kDecoderTensors;
    return t;
  }
  return std::nullopt;
}

// "<prefix><layer>.<suffix>", the layer written as whisper.cpp writes it.
std::optional<WantedTensor> WhisperTensorSet::in_layer(std::string_view name, std::string_view prefix,
                                                       std::int32_t layers, std::int64_t per_layer) const {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const std::size_t dot = name.find('.');
  // Accepts only a decimal layer of one to nine digits with no leading zero, followed by a dot:
  // "encoder.blocks.3.attn.key.weight" passes, "encoder.blocks.03.attn.key.weight" does not. Nine
  // digits keep the number far inside int64_t.
  if (dot == std::string_view::npos || dot == 0 || dot > 9 || (dot > 1 && name[0] == '0')) return std::nullopt;
  std::int64_t layer = 0;
  for (const char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    layer = layer * 10 + (c - '0');
  }
  // A layer number the header does not reach names no tensor of this model.
  if (layer >= layers) return std::nullopt;
  const std::string_view suffix = name.substr(dot + 1);
  // Only the first per_layer entries are searched, so a cross_attn suffix never matches in an
  // encoder block.
  for (std::int64_t k = 0; k < per_layer; ++k) {
    const LayerTensor& t = kLayerTensors[k];
    if (t.suffix != suffix) continue;
    // Example: decoder.blocks.2.attn.key.weight is entry 10, giving 2*24 + 10 = 58 here, and 58 +
    // 67 + 4 = 129 once find adds the offsets for 4 audio layers.
    return WantedTensor{shape_of(t.shape, h_.n_audio_state), t.storage == Storage::kF32 ? GGML_TYPE_F32 : weights_,
                        layer * per_layer + k};
  }
  return std::nullopt;
}

}  // namespace mirl::models
