#include "models/file_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <gguf.h>

#include "models/binary_file.h"
#include "platform/unique_fd.h"

namespace mirl::models {

namespace fs = std::filesystem;

namespace {

struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufContext = std::unique_ptr<gguf_context, GgufFree>;

// The metadata's bytes, read for gguf from the file's own descriptor, so
// that a read the system fails (an I/O error) is told from bytes that are
// not there: gguf sees both as a short read.
struct MetadataReader {
  int fd = -1;
  int error = 0;  // errno of the first read the system failed

  static std::size_t read_at(void* self, void* out, std::uint64_t offset, std::size_t length) {
    auto& reader = *static_cast<MetadataReader*>(self);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(reader.fd, static_cast<char*>(out) + done, length - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && reader.error == 0) reader.error = errno;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
};

// What reading the metadata gave: the context, or why there is none.
struct MetadataRead {
  GgufContext gguf;
  std::optional<FileProblem> unreadable;  // the system failed a read, or memory ran out
};

// Metadata only: the tensor data stays on disk. Only a structural fault of
// the file is a reason of the file's: gguf also gives up on a read error and
// when an allocation fails, and neither says anything about the bytes.
MetadataRead read_gguf_metadata(const fs::path& path, std::uint64_t size) {
  MetadataRead result;
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    result.unreadable = FileProblem{"it cannot be read: " + std::string(std::strerror(errno)), false};
    return result;
  }
  MetadataReader reader{fd.get()};
  try {
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    result.gguf.reset(gguf_init_from_callback(&MetadataReader::read_at, &reader, 0, size, params));
  } catch (const std::bad_alloc&) {
    result.unreadable = FileProblem{"its GGUF metadata cannot be read: out of memory", false};
  } catch (const std::exception&) {
  }
  if (!result.gguf && reader.error != 0) {
    result.unreadable = FileProblem{"it cannot be read: " + std::string(std::strerror(reader.error)), false};
  }
  return result;
}

std::optional<std::string> tensor_data_problem(const gguf_context* gguf, std::uint64_t file_size) {
  const std::int64_t tensors = gguf_get_n_tensors(gguf);
  if (tensors <= 0) return "it holds no tensors";
  const std::uint64_t data_start = gguf_get_data_offset(gguf);
  for (std::int64_t i = 0; i < tensors; ++i) {
    const std::uint64_t start = data_start + gguf_get_tensor_offset(gguf, i);
    const std::uint64_t size = gguf_get_tensor_size(gguf, i);
    if (start < data_start || start + size < start || start + size > file_size) {
      return "it ends inside tensor '" + std::string(gguf_get_tensor_name(gguf, i)) + "'";
    }
  }
  return std::nullopt;
}

// --- What llama.cpp 0.7.0 ends the process on ----------------------------------
// Measured with the fixture model and altered copies: a block count of 0 or
// above 512 fails an assertion in the hyperparameters (so does 1000); so do
// experts used per token without experts, more of them than there are, or
// experts of which none is used. A block count that does not match the blocks
// of tensors fails the load without ending the process, but the file cannot
// load either.

constexpr std::uint32_t kMaxLayers = 512;  // llama.cpp's LLAMA_MAX_LAYERS

// `<architecture>.<key>` when the file holds it as llama.cpp reads it (a
// 32-bit unsigned value; any other type fails the load without harm).
std::optional<std::uint32_t> hyperparameter(const gguf_context* gguf, const std::string& key) {
  const std::int64_t id = gguf_find_key(gguf, key.c_str());
  if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_UINT32) return std::nullopt;
  return gguf_get_val_u32(gguf, id);
}

// The block a tensor named "blk.<n>.…" belongs to.
std::optional<std::uint64_t> block_of(std::string_view name) {
  constexpr std::string_view kPrefix = "blk.";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9) return std::nullopt;
  std::uint64_t block = 0;
  for (const char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    block = block * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return block;
}

std::optional<std::string> blocks_problem(const gguf_context* gguf, std::uint32_t blocks) {
  std::vector<bool> present(blocks, false);
  for (std::int64_t i = 0; i < gguf_get_n_tensors(gguf); ++i) {
    const std::string_view name = gguf_get_tensor_name(gguf, i);
    const auto block = block_of(name);
    if (!block) continue;
    if (*block >= blocks) {
      return "it holds tensor '" + std::string(name) + "' beyond its " + std::to_string(blocks) + " blocks";
    }
    present[*block] = true;
  }
  for (std::uint32_t b = 0; b < blocks; ++b) {
    if (!present[b]) return "it has no tensors for block " + std::to_string(b) + " of its " + std::to_string(blocks);
  }
  return std::nullopt;
}

std::optional<std::string> llama_problem(const gguf_context* gguf) {
  const std::int64_t arch_id = gguf_find_key(gguf, "general.architecture");
  if (arch_id < 0 || gguf_get_kv_type(gguf, arch_id) != GGUF_TYPE_STRING) return std::nullopt;
  const std::string arch = gguf_get_val_str(gguf, arch_id);
  if (const auto blocks = hyperparameter(gguf, arch + ".block_count")) {
    if (*blocks == 0 || *blocks > kMaxLayers) {
      return "its block count of " + std::to_string(*blocks) + " is outside llama.cpp's 1 to " +
             std::to_string(kMaxLayers);
    }
    if (auto problem = blocks_problem(gguf, *blocks)) return problem;
  }
  const std::uint32_t experts = hyperparameter(gguf, arch + ".expert_count").value_or(0);
  const std::uint32_t used = hyperparameter(gguf, arch + ".expert_used_count").value_or(0);
  if (used > experts) {
    return "it uses " + std::to_string(used) + " experts per token but has " + std::to_string(experts);
  }
  if (experts > 0 && used == 0) return "it has " + std::to_string(experts) + " experts but uses none";
  return std::nullopt;
}

}  // namespace

std::optional<FileProblem> check_gguf(const fs::path& path) {
  std::optional<BinaryFile> file;
  if (auto problem = open_with_magic(path, GGUF_MAGIC, "a GGUF file", file)) return problem;
  const MetadataRead metadata = read_gguf_metadata(path, file->size());
  const gguf_context* gguf = metadata.gguf.get();
  if (gguf == nullptr) return metadata.unreadable.value_or(FileProblem{"its GGUF metadata cannot be read"});
  if (auto problem = tensor_data_problem(gguf, file->size())) return FileProblem{*problem};
  if (auto problem = llama_problem(gguf)) return FileProblem{*problem};
  return std::nullopt;
}

std::optional<std::string> gguf_problem(const fs::path& path) {
  auto problem = check_gguf(path);
  if (!problem) return std::nullopt;
  return std::move(problem->why);
}

std::optional<std::string> zip_problem(const fs::path& path) {
  std::optional<BinaryFile> file;
  auto problem = open_with_magic(path, "PK\x03\x04", "a ZIP archive", file);
  if (problem && file && file->size() > 0) {
    // An archive without entries starts with its end record.
    problem = open_with_magic(path, "PK\x05\x06", "a ZIP archive", file);
  }
  if (!problem) return std::nullopt;
  return std::move(problem->why);
}

}  // namespace mirl::models
