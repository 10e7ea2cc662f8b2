#include "models/file_check.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include <ggml.h>
#include <gguf.h>

namespace mirl::models {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Sequential little-endian reads with the bytes left always known, so that
// no count found in the file makes us read or allocate beyond its end.
class BinaryFile {
 public:
  static std::optional<BinaryFile> open(const fs::path& path, std::string& why) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    struct stat info {};
    if (!file || ::fstat(::fileno(file.get()), &info) != 0) {
      why = "it cannot be read: " + std::error_code(errno, std::generic_category()).message();
      return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
      why = "it is not a regular file";
      return std::nullopt;
    }
    return BinaryFile(std::move(file), static_cast<std::uint64_t>(info.st_size));
  }

  std::uint64_t size() const { return size_; }
  std::uint64_t remaining() const { return size_ - position_; }

  // False when fewer than `count` bytes remain or the read fails.
  bool read(void* out, std::size_t count) {
    if (count > remaining() || std::fread(out, 1, count, file_.get()) != count) return false;
    position_ += count;
    return true;
  }
  template <typename T>
  bool read(T& value) {
    return read(&value, sizeof value);
  }
  bool skip(std::uint64_t count) {
    if (count > remaining()) return false;
    // Short steps (vocabulary entries, small tensors) stay in the stream's
    // buffer; a seek would cost a system call each.
    if (count <= scratch_.size()) return read(scratch_.data(), static_cast<std::size_t>(count));
    if (::fseeko(file_.get(), static_cast<off_t>(position_ + count), SEEK_SET) != 0) return false;
    position_ += count;
    return true;
  }

 private:
  BinaryFile(std::unique_ptr<std::FILE, FileCloser> file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::array<char, 4096> scratch_{};
};

// Opens `path` and compares its first bytes with `magic`.
std::optional<std::string> open_with_magic(const fs::path& path, std::string_view magic, std::string_view kind,
                                           std::optional<BinaryFile>& file) {
  std::string why;
  file = BinaryFile::open(path, why);
  if (!file) return why;
  if (file->size() == 0) return "it is empty";
  std::array<char, 8> start{};
  if (!file->read(start.data(), magic.size()) || std::string_view(start.data(), magic.size()) != magic) {
    return "it is not " + std::string(kind);
  }
  return std::nullopt;
}

// --- Whisper's legacy ggml format ------------------------------------------------

constexpr int kHyperparameterCount = 11;  // n_vocab … n_mels, then ftype
constexpr std::int32_t kMaxDims = 4;      // whisper.cpp reads the shape into four slots

bool checked_multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

std::optional<std::string> check_hyperparameters(BinaryFile& file) {
  std::array<std::int32_t, kHyperparameterCount> values{};
  if (!file.read(values.data(), sizeof values)) return "it ends inside its header";
  for (int i = 0; i < kHyperparameterCount - 1; ++i) {
    if (values[i] <= 0) return "its header holds a size of " + std::to_string(values[i]);
  }
  if (values.back() < 0) return "its header holds the weight type " + std::to_string(values.back());
  return std::nullopt;
}

std::optional<std::string> skip_mel_filters(BinaryFile& file) {
  std::int32_t mels = 0;
  std::int32_t bins = 0;
  if (!file.read(mels) || !file.read(bins)) return "it ends before its mel filters";
  if (mels <= 0 || bins <= 0) return "its mel filters have the shape " + std::to_string(mels) + "x" + std::to_string(bins);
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

// The size of a tensor's data, as ggml lays it out.
std::optional<std::uint64_t> tensor_bytes(std::int32_t type, const std::array<std::int32_t, kMaxDims>& shape,
                                          std::int32_t dims) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return std::nullopt;
  const auto ggml = static_cast<ggml_type>(type);
  const std::uint64_t type_size = ggml_type_size(ggml);
  const auto block = static_cast<std::uint64_t>(ggml_blck_size(ggml));
  if (type_size == 0 || block == 0) return std::nullopt;  // a type ggml no longer knows
  std::uint64_t elements = 1;
  for (std::int32_t i = 0; i < dims; ++i) {
    if (shape[i] <= 0 || !checked_multiply(elements, static_cast<std::uint64_t>(shape[i]), elements)) {
      return std::nullopt;
    }
  }
  if (static_cast<std::uint64_t>(shape[0]) % block != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (!checked_multiply(elements / block, type_size, bytes)) return std::nullopt;
  return bytes;
}

// One tensor: dims, name length, type, shape, name, data.
std::optional<std::string> skip_tensor(BinaryFile& file) {
  std::int32_t dims = 0;
  std::int32_t name_length = 0;
  std::int32_t type = 0;
  if (!file.read(dims) || !file.read(name_length) || !file.read(type)) return "it ends inside a tensor header";
  if (dims < 1 || dims > kMaxDims) return "a tensor has " + std::to_string(dims) + " dimensions";
  std::array<std::int32_t, kMaxDims> shape{};
  if (!file.read(shape.data(), sizeof(std::int32_t) * static_cast<std::size_t>(dims))) {
    return "it ends inside a tensor header";
  }
  if (name_length <= 0 || static_cast<std::uint64_t>(name_length) > file.remaining()) {
    return "a tensor has a name of " + std::to_string(name_length) + " bytes";
  }
  std::string name(static_cast<std::size_t>(name_length), '\0');
  if (!file.read(name.data(), name.size())) return "it ends inside a tensor header";
  const auto bytes = tensor_bytes(type, shape, dims);
  if (!bytes) return "tensor '" + name + "' has an invalid type or shape";
  if (*bytes > file.remaining()) {
    return "it ends inside tensor '" + name + "' (" + std::to_string(file.remaining()) + " of " +
           std::to_string(*bytes) + " bytes present)";
  }
  file.skip(*bytes);
  return std::nullopt;
}

// --- GGUF ------------------------------------------------------------------------

struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufContext = std::unique_ptr<gguf_context, GgufFree>;

GgufContext read_gguf_metadata(const fs::path& path) {
  try {
    gguf_init_params params{};
    params.no_alloc = true;  // metadata only: the tensor data stays on disk
    params.ctx = nullptr;
    return GgufContext(gguf_init_from_file(path.c_str(), params));
  } catch (const std::exception&) {
    return nullptr;  // an allocation sized by a count in the file
  }
}

}  // namespace

std::optional<std::string> whisper_model_problem(const fs::path& path) {
  std::optional<BinaryFile> file;
  // GGML_FILE_MAGIC, "ggml" as a little-endian 32-bit number.
  constexpr std::uint32_t kMagic = GGML_FILE_MAGIC;
  const std::array<char, 4> magic = {static_cast<char>(kMagic & 0xff), static_cast<char>((kMagic >> 8) & 0xff),
                                     static_cast<char>((kMagic >> 16) & 0xff), static_cast<char>(kMagic >> 24)};
  if (auto problem = open_with_magic(path, std::string_view(magic.data(), magic.size()),
                                     "a ggml model (no ggml magic)", file)) {
    return problem;
  }
  if (auto problem = check_hyperparameters(*file)) return problem;
  if (auto problem = skip_mel_filters(*file)) return problem;
  if (auto problem = skip_vocabulary(*file)) return problem;
  // whisper.cpp reads tensors up to the end of the file and takes a file
  // without any as an empty model.
  if (file->remaining() == 0) return "it ends before its first tensor";
  while (file->remaining() > 0) {
    if (auto problem = skip_tensor(*file)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> gguf_problem(const fs::path& path) {
  std::optional<BinaryFile> file;
  if (auto problem = open_with_magic(path, GGUF_MAGIC, "a GGUF file", file)) return problem;
  const GgufContext gguf = read_gguf_metadata(path);
  if (!gguf) return "its GGUF metadata cannot be read";
  const std::int64_t tensors = gguf_get_n_tensors(gguf.get());
  if (tensors <= 0) return "it holds no tensors";
  const std::uint64_t data_start = gguf_get_data_offset(gguf.get());
  for (std::int64_t i = 0; i < tensors; ++i) {
    const std::uint64_t start = data_start + gguf_get_tensor_offset(gguf.get(), i);
    const std::uint64_t size = gguf_get_tensor_size(gguf.get(), i);
    if (start < data_start || start + size < start || start + size > file->size()) {
      return "it ends inside tensor '" + std::string(gguf_get_tensor_name(gguf.get(), i)) + "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> zip_problem(const fs::path& path) {
  std::optional<BinaryFile> file;
  auto problem = open_with_magic(path, "PK\x03\x04", "a ZIP archive", file);
  if (problem && file && file->size() > 0) {
    // An archive without entries starts with its end record.
    problem = open_with_magic(path, "PK\x05\x06", "a ZIP archive", file);
  }
  return problem;
}

}  // namespace mirl::models
