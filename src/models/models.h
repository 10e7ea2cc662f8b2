// The model files in the support directory and the readiness tests.
// Readiness is existence only: never a size or a checksum.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace mirl::models {

inline constexpr std::string_view WHISPER_MODEL_FILE = "ggml-large-v3-turbo.bin";
inline constexpr std::string_view COREML_ENCODER_DIR = "ggml-large-v3-turbo-encoder.mlmodelc";
inline constexpr std::string_view SUMMARY_MODEL_FILE = "Llama-3.2-1B-Instruct-Q4_K_M.gguf";

// The published sizes of the files (the archive's rounded). A download whose
// reply declares no length may run to twice its file's size: room for a
// newer revision, none for a server that never stops sending.
inline constexpr std::uint64_t WHISPER_MODEL_BYTES = 1624555275;
inline constexpr std::uint64_t COREML_ENCODER_ZIP_BYTES = 1170000000;
inline constexpr std::uint64_t SUMMARY_MODEL_BYTES = 807694464;
constexpr std::uint64_t download_size_cap(std::uint64_t published_bytes) { return 2 * published_bytes; }

// Linux has no Core ML: whisper.cpp there runs its own encoder, so the
// encoder directory is not part of readiness.
inline constexpr bool kUsesCoreMlEncoder = false;

// Whether an entry of that name exists; a file-system error counts as missing.
bool entry_exists(const std::filesystem::path& path);

std::filesystem::path whisper_model_path();
std::filesystem::path encoder_dir_path();
std::filesystem::path summary_model_path();

// The speech model file (and, where Core ML is used, its encoder directory).
bool whisper_files_ready();
// whisper_files_ready() and the summary model file.
bool all_models_ready();

}  // namespace mirl::models
