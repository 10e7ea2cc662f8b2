/*
 * Builds each model's path under the support directory and answers readiness from existence alone:
 * the speech file, the encoder directory where Core ML is used, then the summary file.
 */
#include "models/models.h"

#include <system_error>

#include "core/support_dir.h"

namespace mirl::models {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a failing check as false instead of throwing.
  return fs::exists(path, ec);
}

fs::path whisper_model_path() { return support_dir() / WHISPER_MODEL_FILE; }
fs::path encoder_dir_path() { return support_dir() / COREML_ENCODER_DIR; }
fs::path summary_model_path() { return support_dir() / SUMMARY_MODEL_FILE; }

bool whisper_files_ready() {
  if (!entry_exists(whisper_model_path())) return false;
  return !kUsesCoreMlEncoder || entry_exists(encoder_dir_path());
}

bool all_models_ready() { return whisper_files_ready() && entry_exists(summary_model_path()); }

}  // namespace mirl::models
