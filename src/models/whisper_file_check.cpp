// The layout check of a whisper model in the legacy ggml format. It asks of
// the file what whisper.cpp 1.9.5 needs to load it and run it without ending
// the process. Measured with the fixture model and altered copies of it:
// - a weight type ggml does not know (ftype 4 to 6, 29 and up, 999, -1) fails
//   an assertion in ggml; a k-quant type on rows that are not a multiple of its
//   block fails one in the first matrix product;
// - head counts that do not divide the state (3, 128 or 1000 heads on a state
//   of 64) fail one while the decoding state is made;
// - a header whose tensors the file does not hold (a text context of 2^31−1, a
//   hundred million layers) makes whisper.cpp allocate for them and abort;
// - mel filters of another shape than the header's, a vocabulary smaller than
//   the tokens whisper.cpp itself uses, or a text context of one token crash
//   the first decode.
// whisper.cpp builds every tensor from the header and then wants each of them
// once from the file, of exactly its shape; so the header is checked first,
// then each tensor against the one it must be.

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <ggml.h>
#include <whisper.h>

#include "models/binary_file.h"
#include "models/file_check.h"

namespace mirl::models {

namespace {

constexpr std::int32_t kMaxDims = 4;  // whisper.cpp reads the shape into four slots
// ftype values carry the quantisation version in their thousands.
constexpr std::int32_t kQuantVersionFactor = GGML_QNT_VERSION_FACTOR;
// Rows of the mel filters: one per frequency bin of whisper's 400-sample FFT.
constexpr std::int32_t kFftBins = 1 + WHISPER_N_FFT / 2;
// The English vocabulary, whisper's smallest: its special tokens (up to the
// first timestamp, 50363) and timestamps take the ids up to 51863.
constexpr std::int32_t kSmallestVocabulary = 51864;

struct Header {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// ggml's ftype-to-type table (ggml_ftype_to_ggml_type, which aborts on any
// other value).
std::optional<ggml_type> weight_type(std::int32_t ftype) {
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

std::optional<std::string> heads_problem(std::string_view which, std::int32_t heads, std::int32_t state) {
  if (state % heads == 0) return std::nullopt;
  return "its " + std::to_string(heads) + " " + std::string(which) + " heads do not divide its state of " +
         std::to_string(state);
}

std::optional<std::string> header_problem(const Header& h) {
  const std::int32_t sizes[] = {h.n_vocab,    h.n_audio_ctx,  h.n_audio_state, h.n_audio_head, h.n_audio_layer,
                                h.n_text_ctx, h.n_text_state, h.n_text_head,   h.n_text_layer, h.n_mels};
  for (const std::int32_t size : sizes) {
    if (size <= 0) return "its header holds a size of " + std::to_string(size);
  }
  if (!weight_type(h.ftype)) {
    return "its header holds the weight type " + std::to_string(h.ftype) + ", which ggml does not know";
  }
  if (h.n_audio_state != h.n_text_state) {
    return "its audio and text states differ (" + std::to_string(h.n_audio_state) + " and " +
           std::to_string(h.n_text_state) + ")";
  }
  if (auto problem = heads_problem("audio", h.n_audio_head, h.n_audio_state)) return problem;
  if (auto problem = heads_problem("text", h.n_text_head, h.n_text_state)) return problem;
  if (h.n_vocab < kSmallestVocabulary) {
    return "its vocabulary of " + std::to_string(h.n_vocab) + " tokens is smaller than whisper's " +
           std::to_string(kSmallestVocabulary);
  }
  if (h.n_text_ctx < 2) return "its text context of one token is too short to decode";
  return std::nullopt;
}

std::optional<std::string> read_header(BinaryFile& file, Header& h) {
  std::int32_t* fields[] = {&h.n_vocab,    &h.n_audio_ctx,  &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                            &h.n_text_ctx, &h.n_text_state, &h.n_text_head,   &h.n_text_layer, &h.n_mels,
                            &h.ftype};
  for (std::int32_t* field : fields) {
    if (!file.read(*field)) return "it ends inside its header";
  }
  return header_problem(h);
}

std::optional<std::string> skip_mel_filters(BinaryFile& file, const Header& h) {
  std::int32_t mels = 0;
  std::int32_t bins = 0;
  if (!file.read(mels) || !file.read(bins)) return "it ends before its mel filters";
  if (mels != h.n_mels || bins != kFftBins) {
    return "its mel filters are " + std::to_string(mels) + "x" + std::to_string(bins) + ", not " +
           std::to_string(h.n_mels) + "x" + std::to_string(kFftBins);
  }
  // Both are positive 32-bit values: the product of them and 4 fits.
  if (!file.skip(static_cast<std::uint64_t>(mels) * static_cast<std::uint64_t>(bins) * sizeof(float))) {
    return "it ends inside its mel filters";
  }
  return std::nullopt;
}

std::optional<std::string> skip_vocabulary(BinaryFile& file) {
  std::int32_t count = 0;
  if (!file.read(count)) return "it ends before its vocabulary";
  if (count < 0) return "its vocabulary has " + std::to_string(count) + " tokens";
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!file.read(length) || !file.skip(length)) return "it ends inside its vocabulary";
  }
  return std::nullopt;
}

// --- The tensors the header calls for ------------------------------------------

// What a tensor holds, in units of the state s: the shape kinds of whisper.cpp's
// model (ggml order, ne[0] first) and the type each is stored in.
enum class Shape { kState, kFourState, kStateByState, kStateByFourState, kFourStateByState };
enum class Storage { kF32, kWeights };

struct BlockTensor {
  std::string_view suffix;
  Shape shape;
  Storage storage;
};

// A layer's tensors, in whisper.cpp's order; a decoder layer adds the
// cross-attention ones.
constexpr BlockTensor kLayerTensors[] = {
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
constexpr std::int64_t kEncoderLayerTensors = 15;
constexpr std::int64_t kDecoderLayerTensors = 24;
constexpr std::int64_t kEncoderTensors = 7;  // positional embedding, two convolutions, final norm
constexpr std::int64_t kDecoderTensors = 4;  // positional and token embeddings, final norm

using Dims = std::array<std::int64_t, kMaxDims>;

struct WantedTensor {
  Dims ne;
  ggml_type type;
  std::int64_t index;  // its place among all the tensors the header calls for
};

class TensorSet {
 public:
  explicit TensorSet(const Header& h)
      : h_(h),
        weights_(*weight_type(h.ftype)),
        // Convolutions keep f16 unless the whole model is f32.
        convolutions_(weights_ == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16) {}

  std::int64_t count() const {
    return kEncoderTensors + kEncoderLayerTensors * h_.n_audio_layer + kDecoderTensors +
           kDecoderLayerTensors * h_.n_text_layer;
  }

  // The tensor whisper.cpp creates under `name`, if it creates one.
  std::optional<WantedTensor> find(std::string_view name) const {
    const std::int64_t s = h_.n_audio_state;
    const std::int64_t decoder_start = kEncoderTensors + kEncoderLayerTensors * h_.n_audio_layer;
    if (name == "encoder.positional_embedding") return WantedTensor{{s, h_.n_audio_ctx, 1, 1}, GGML_TYPE_F32, 0};
    if (name == "encoder.conv1.weight") return WantedTensor{{3, h_.n_mels, s, 1}, convolutions_, 1};
    if (name == "encoder.conv1.bias") return WantedTensor{{1, s, 1, 1}, GGML_TYPE_F32, 2};
    if (name == "encoder.conv2.weight") return WantedTensor{{3, s, s, 1}, convolutions_, 3};
    if (name == "encoder.conv2.bias") return WantedTensor{{1, s, 1, 1}, GGML_TYPE_F32, 4};
    if (name == "encoder.ln_post.weight") return WantedTensor{{s, 1, 1, 1}, GGML_TYPE_F32, 5};
    if (name == "encoder.ln_post.bias") return WantedTensor{{s, 1, 1, 1}, GGML_TYPE_F32, 6};
    if (name == "decoder.positional_embedding") {
      return WantedTensor{{s, h_.n_text_ctx, 1, 1}, GGML_TYPE_F32, decoder_start};
    }
    if (name == "decoder.token_embedding.weight") return WantedTensor{{s, h_.n_vocab, 1, 1}, weights_, decoder_start + 1};
    if (name == "decoder.ln.weight") return WantedTensor{{s, 1, 1, 1}, GGML_TYPE_F32, decoder_start + 2};
    if (name == "decoder.ln.bias") return WantedTensor{{s, 1, 1, 1}, GGML_TYPE_F32, decoder_start + 3};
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

 private:
  // "<prefix><layer>.<suffix>" with the layer written as whisper.cpp writes it.
  std::optional<WantedTensor> in_layer(std::string_view name, std::string_view prefix, std::int32_t layers,
                                   std::int64_t per_layer) const {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 9 || (dot > 1 && name[0] == '0')) return std::nullopt;
    std::int64_t layer = 0;
    for (const char c : name.substr(0, dot)) {
      if (c < '0' || c > '9') return std::nullopt;
      layer = layer * 10 + (c - '0');
    }
    if (layer >= layers) return std::nullopt;
    const std::string_view suffix = name.substr(dot + 1);
    for (std::int64_t k = 0; k < per_layer; ++k) {
      const BlockTensor& t = kLayerTensors[k];
      if (t.suffix == suffix) return WantedTensor{dims(t.shape), type(t.storage), layer * per_layer + k};
    }
    return std::nullopt;
  }

  Dims dims(Shape shape) const {
    const std::int64_t s = h_.n_audio_state;
    switch (shape) {
      case Shape::kState: return {s, 1, 1, 1};
      case Shape::kFourState: return {4 * s, 1, 1, 1};
      case Shape::kStateByState: return {s, s, 1, 1};
      case Shape::kStateByFourState: return {s, 4 * s, 1, 1};
      case Shape::kFourStateByState: return {4 * s, s, 1, 1};
    }
    return {};
  }
  ggml_type type(Storage storage) const { return storage == Storage::kF32 ? GGML_TYPE_F32 : weights_; }

  Header h_;
  ggml_type weights_;
  ggml_type convolutions_;
};

std::string shape_text(const Dims& ne) {
  std::string text = "[";
  for (std::size_t i = 0; i < ne.size(); ++i) text += (i ? ", " : "") + std::to_string(ne[i]);
  return text + "]";
}

// The bytes whisper.cpp reads for `expected` from a tensor of file type
// `stored`, or why it refuses it. Its test is
// nelements * size(stored) / block(expected) == nbytes(expected).
std::optional<std::uint64_t> data_bytes(const WantedTensor& expected, std::int32_t stored, std::string& why) {
  const std::int64_t elements = expected.ne[0] * expected.ne[1] * expected.ne[2];
  const auto block = static_cast<std::int64_t>(ggml_blck_size(expected.type));
  if (elements > INT32_MAX) {
    why = "has more elements than whisper.cpp counts";
    return std::nullopt;
  }
  if (expected.ne[0] % block != 0) {
    why = "has rows of " + std::to_string(expected.ne[0]) + " values, which its weight type " +
          ggml_type_name(expected.type) + " cannot hold";
    return std::nullopt;
  }
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(elements / block) * static_cast<std::uint64_t>(ggml_type_size(expected.type));
  const bool known = stored >= 0 && stored < GGML_TYPE_COUNT && ggml_type_size(static_cast<ggml_type>(stored)) > 0;
  if (!known || static_cast<std::uint64_t>(elements) * ggml_type_size(static_cast<ggml_type>(stored)) /
                        static_cast<std::uint64_t>(block) != bytes) {
    why = "is stored as type " + std::to_string(stored) + ", not as " + ggml_type_name(expected.type);
    return std::nullopt;
  }
  return bytes;
}

class TensorWalk {
 public:
  TensorWalk(BinaryFile& file, const Header& header) : file_(file), set_(header) {}

  std::optional<std::string> run() {
    // Each tensor takes at least its three header values and one dimension:
    // a header that calls for more than the file can hold is refused before
    // anything is sized by it.
    // whisper.cpp takes a file without any tensor as an empty model.
    if (file_.remaining() == 0) return "it ends before its first tensor";
    constexpr std::uint64_t kSmallestTensor = 4 * sizeof(std::int32_t);
    if (static_cast<std::uint64_t>(set_.count()) > file_.remaining() / kSmallestTensor) {
      return "its header calls for " + std::to_string(set_.count()) + " tensors, more than the file can hold";
    }
    seen_.assign(static_cast<std::size_t>(set_.count()), false);
    while (file_.remaining() > 0) {
      if (auto problem = next()) return problem;
    }
    if (seen_count_ < seen_.size()) {
      return "it lacks " + std::to_string(seen_.size() - seen_count_) + " of the " + std::to_string(seen_.size()) +
             " tensors its header calls for";
    }
    return std::nullopt;
  }

 private:
  // One tensor: dims, name length, type, shape, name, data.
  std::optional<std::string> next() {
    std::int32_t dims = 0;
    std::int32_t name_length = 0;
    std::int32_t type = 0;
    if (!file_.read(dims) || !file_.read(name_length) || !file_.read(type)) return "it ends inside a tensor header";
    if (dims < 1 || dims > kMaxDims) return "a tensor has " + std::to_string(dims) + " dimensions";
    std::array<std::int32_t, kMaxDims> shape{1, 1, 1, 1};
    if (!file_.read(shape.data(), sizeof(std::int32_t) * static_cast<std::size_t>(dims))) {
      return "it ends inside a tensor header";
    }
    if (name_length <= 0 || static_cast<std::uint64_t>(name_length) > file_.remaining()) {
      return "a tensor has a name of " + std::to_string(name_length) + " bytes";
    }
    std::string name(static_cast<std::size_t>(name_length), '\0');
    if (!file_.read(name.data(), name.size())) return "it ends inside a tensor header";
    const std::optional<WantedTensor> expected = set_.find(name);
    if (!expected) return "it holds tensor '" + name + "', which its header does not call for";
    const auto index = static_cast<std::size_t>(expected->index);
    if (seen_[index]) return "it holds tensor '" + name + "' twice";
    seen_[index] = true;
    ++seen_count_;
    const Dims found{shape[0], shape[1], shape[2], shape[3]};
    if (found != expected->ne) {
      return "tensor '" + name + "' has the shape " + shape_text(found) + ", not " + shape_text(expected->ne);
    }
    std::string why;
    const auto bytes = data_bytes(*expected, type, why);
    if (!bytes) return "tensor '" + name + "' " + why;
    if (*bytes > file_.remaining()) {
      return "it ends inside tensor '" + name + "' (" + std::to_string(file_.remaining()) + " of " +
             std::to_string(*bytes) + " bytes present)";
    }
    if (!file_.skip(*bytes)) return "it ends inside tensor '" + name + "'";
    return std::nullopt;
  }

  BinaryFile& file_;
  TensorSet set_;
  std::vector<bool> seen_;
  std::size_t seen_count_ = 0;
};

std::optional<std::string> walk(BinaryFile& file) {
  Header header{};
  if (auto problem = read_header(file, header)) return problem;
  if (auto problem = skip_mel_filters(file, header)) return problem;
  if (auto problem = skip_vocabulary(file)) return problem;
  return TensorWalk(file, header).run();
}

}  // namespace

std::optional<FileProblem> check_whisper_model(const std::filesystem::path& path) {
  std::optional<BinaryFile> file;
  // GGML_FILE_MAGIC, "ggml" as a little-endian 32-bit number.
  constexpr std::uint32_t kMagic = GGML_FILE_MAGIC;
  const std::array<char, 4> magic = {static_cast<char>(kMagic & 0xff), static_cast<char>((kMagic >> 8) & 0xff),
                                     static_cast<char>((kMagic >> 16) & 0xff), static_cast<char>(kMagic >> 24)};
  if (auto problem = open_with_magic(path, std::string_view(magic.data(), magic.size()),
                                     "a ggml model (no ggml magic)", file)) {
    return problem;
  }
  std::optional<std::string> why = walk(*file);
  if (!why) return std::nullopt;
  return unless_unreadable(*file, FileProblem{std::move(*why)});
}

std::optional<std::string> whisper_model_problem(const std::filesystem::path& path) {
  auto problem = check_whisper_model(path);
  if (!problem) return std::nullopt;
  return std::move(problem->why);
}

}  // namespace mirl::models
