// The model files in the support directory and the readiness tests.
// Readiness is existence only: never a size or a checksum.
#pragma once

#include <filesystem>
#include <string_view>

namespace mirl::models {

inline constexpr std::string_view WHISPER_MODEL_FILE = "ggml-large-v3-turbo.bin";
inline constexpr std::string_view COREML_ENCODER_DIR = "ggml-large-v3-turbo-encoder.mlmodelc";
inline constexpr std::string_view SUMMARY_MODEL_FILE = "Llama-3.2-1B-Instruct-Q4_K_M.gguf";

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
