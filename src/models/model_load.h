// Loading a model file into a library that trusts it (whisper.cpp, llama.cpp),
// so that a file is given up only when it is proven broken. A load that fails
// for a reason that may not be the file's (too little memory, an open()
// error, the process killed or crashing meanwhile) keeps the file and loads it
// again at the next start; only two abnormal ends in a row during loads of the
// same file set it aside, so that it is downloaded again without a crash loop
// and without deleting what may be sound.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "models/file_check.h"
#include "platform/process_lifetime.h"

namespace mirl {
class AppHandle;
}

namespace mirl::models {

// Beside the model while a library loads it; left behind when the process
// ended during the load.
inline constexpr std::string_view kSpeechModelLoadingMarker = ".whisper_model_loading";
inline constexpr std::string_view kSummaryModelLoadingMarker = ".summary_model_loading";

// A model file whose loads are guarded.
struct GuardedModel {
  std::filesystem::path file;
  std::filesystem::path marker;
  std::string_view kind;  // what the user reads: "speech model", "summary model"
  std::optional<FileProblem> (*check)(const std::filesystem::path&);  // its layout check
};

// The two models in `dir` (the support directory).
GuardedModel speech_model(const std::filesystem::path& dir);
GuardedModel summary_model(const std::filesystem::path& dir);

// Present on disk while it lives: the file's size and modification time, and
// how many loads of that file before this one ended with the process. Its end
// (a load that succeeded, failed with a reported error or threw) clears the
// count. A termination request meanwhile says nothing against the file: the
// marker goes with it.
class LoadMarker {
 public:
  explicit LoadMarker(const GuardedModel& model);
  ~LoadMarker();
  LoadMarker(const LoadMarker&) = delete;
  LoadMarker& operator=(const LoadMarker&) = delete;

 private:
  std::filesystem::path marker_;
  platform::RemoveFileOnTermination on_termination_;
};

// At start, before anything asks whether the model files are there: for each
// guarded model whose last load ended with the process, its layout check
// decides. Broken: the file goes (the missing-model path downloads it again).
// Sound: it is loaded again; after the second such end in a row for the same
// file it is renamed to "<name>.broken" (replacing an earlier one), with a log
// line and a notification saying why.
void review_interrupted_loads(AppHandle& app);

// Removes the marker of every load under way: for an exit the user asked for
// while a model may still be loading, which says nothing against the file.
void forget_loads_under_way();

}  // namespace mirl::models
