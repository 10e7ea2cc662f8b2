#include "models/file_check.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <gguf.h>

#include "models/binary_file.h"

namespace mirl::models {

namespace fs = std::filesystem;

namespace {

struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufContext = std::unique_ptr<gguf_context, GgufFree>;

// Metadata only: the tensor data stays on disk. gguf reads the file itself;
// an allocation sized by a count in the file may throw.
GgufContext read_gguf_metadata(const fs::path& path, bool& out_of_memory) {
  try {
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    return GgufContext(gguf_init_from_file(path.c_str(), params));
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (const std::exception&) {
  }
  return nullptr;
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
  bool out_of_memory = false;
  const GgufContext gguf = read_gguf_metadata(path, out_of_memory);
  if (!gguf) {
    if (out_of_memory) return FileProblem{"its GGUF metadata cannot be read: out of memory", false};
    // gguf opens the file again: when that is what failed, the file was never read.
    FileProblem reopened;
    if (!BinaryFile::open(path, reopened)) return reopened;
    return FileProblem{"its GGUF metadata cannot be read"};
  }
  if (auto problem = tensor_data_problem(gguf.get(), file->size())) return FileProblem{*problem};
  if (auto problem = llama_problem(gguf.get())) return FileProblem{*problem};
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
