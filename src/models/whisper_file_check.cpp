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

#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <ggml.h>
#include <whisper.h>

#include "models/binary_file.h"
#include "models/file_check.h"
#include "models/whisper_tensors.h"

namespace mirl::models {

namespace {

constexpr std::int32_t kMaxDims = 4;  // whisper.cpp reads the shape into four slots
// ggml keeps a tensor's name in GGML_MAX_NAME bytes, so whisper.cpp's model
// has no tensor whose name is longer: a longer one is no tensor it wants, and
// its length, read from the file, must not size what the check reads.
constexpr std::int32_t kMaxNameBytes = GGML_MAX_NAME;
// Rows of the mel filters: one per frequency bin of whisper's 400-sample FFT.
constexpr std::int32_t kFftBins = 1 + WHISPER_N_FFT / 2;
// The English vocabulary, whisper's smallest: its special tokens (up to the
// first timestamp, 50363) and timestamps take the ids up to 51863.
constexpr std::int32_t kSmallestVocabulary = 51864;

std::optional<std::string> heads_problem(std::string_view which, std::int32_t heads, std::int32_t state) {
  if (state % heads == 0) return std::nullopt;
  return "its " + std::to_string(heads) + " " + std::string(which) + " heads do not divide its state of " +
         std::to_string(state);
}

std::optional<std::string> header_problem(const WhisperHeader& h) {
  const std::int32_t sizes[] = {h.n_vocab,    h.n_audio_ctx,  h.n_audio_state, h.n_audio_head, h.n_audio_layer,
                                h.n_text_ctx, h.n_text_state, h.n_text_head,   h.n_text_layer, h.n_mels};
  for (const std::int32_t size : sizes) {
    if (size <= 0) return "its header holds a size of " + std::to_string(size);
  }
  if (!whisper_weight_type(h.ftype)) {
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

std::optional<std::string> read_header(BinaryFile& file, WhisperHeader& h) {
  std::int32_t* fields[] = {&h.n_vocab,    &h.n_audio_ctx,  &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                            &h.n_text_ctx, &h.n_text_state, &h.n_text_head,   &h.n_text_layer, &h.n_mels,
                            &h.ftype};
  for (std::int32_t* field : fields) {
    if (!file.read(*field)) return "it ends inside its header";
  }
  return header_problem(h);
}

std::optional<std::string> skip_mel_filters(BinaryFile& file, const WhisperHeader& h) {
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

std::string shape_text(const TensorShape& ne) {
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
  TensorWalk(BinaryFile& file, const WhisperHeader& header) : file_(file), set_(header) {}

  std::optional<std::string> run() {
    // whisper.cpp takes a file without any tensor as an empty model.
    if (file_.remaining() == 0) return "it ends before its first tensor";
    // Each tensor takes at least its three header values and one dimension:
    // a header that calls for more than the file can hold is refused before
    // anything is sized by it.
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
    if (name_length <= 0 || name_length > kMaxNameBytes) {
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
    const TensorShape found{shape[0], shape[1], shape[2], shape[3]};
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
  WhisperTensorSet set_;
  std::vector<bool> seen_;
  std::size_t seen_count_ = 0;
};

std::optional<std::string> walk(BinaryFile& file) {
  WhisperHeader header{};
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
