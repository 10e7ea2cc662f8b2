// Whether a file on disk is whole and of the kind a model file must be. A
// download is put in place only when it passes, and the speech model is
// handed to whisper.cpp only when it passes: whisper.cpp takes a file that
// stops after its vocabulary as an empty model, reads past the end of a
// short last tensor, and trusts every count and size it finds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirl::models {

// Each returns why the file is not usable ("it ends inside tensor 'x'", …),
// or nothing when it is. A file that cannot be read is not usable either.

// A whisper model in the legacy ggml format: the ggml magic, the
// hyperparameters, the mel filters, the vocabulary and at least one tensor,
// every tensor's data complete and nothing after the last one.
std::optional<std::string> whisper_model_problem(const std::filesystem::path& path);

// A GGUF file whose metadata reads and whose tensor data all lies inside the
// file.
std::optional<std::string> gguf_problem(const std::filesystem::path& path);

// A ZIP archive: it starts with a local file header (or is an empty archive).
// Its directory and entries are checked when it is unpacked.
std::optional<std::string> zip_problem(const std::filesystem::path& path);

}  // namespace mirl::models
