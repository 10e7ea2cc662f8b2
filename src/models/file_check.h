// Whether a file on disk is whole and of the kind a model file must be. A
// download is put in place only when it passes, and a model is handed to
// whisper.cpp or llama.cpp only when it passes: both libraries trust the file.
// whisper.cpp takes a file that stops after its vocabulary as an empty model,
// reads past the end of a short last tensor, and ends the process (abort or
// crash) on header values it cannot build a model from; llama.cpp ends it on a
// few impossible hyperparameters.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirl::models {

// Why a file is not usable ("it ends inside tensor 'x'", …).
struct FileProblem {
  std::string why;
  // What it holds proves it broken. Not so when the system refused to open or
  // read it (permissions, too many open files, an I/O error): nothing is known
  // about its content then.
  bool broken = true;
};

// A whisper model in the legacy ggml format, as whisper.cpp can load and run
// it: the ggml magic, a header whisper.cpp can build a model from, mel filters
// of the header's shape, the vocabulary, then exactly the tensors that header
// calls for, each of its shape and size, with complete data and nothing after
// the last one.
std::optional<FileProblem> check_whisper_model(const std::filesystem::path& path);

// A GGUF file whose metadata reads, whose tensor data all lies inside the file,
// and whose llama.cpp hyperparameters (block and expert counts) are ones
// llama.cpp can load without ending the process.
std::optional<FileProblem> check_gguf(const std::filesystem::path& path);

// The same checks for a finished download, giving only the reason.
std::optional<std::string> whisper_model_problem(const std::filesystem::path& path);
std::optional<std::string> gguf_problem(const std::filesystem::path& path);

// A ZIP archive: it starts with a local file header (or is an empty archive).
// Its directory and entries are checked when it is unpacked.
std::optional<std::string> zip_problem(const std::filesystem::path& path);

}  // namespace mirl::models
