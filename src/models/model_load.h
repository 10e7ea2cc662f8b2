// Loading a model file into a library that trusts it (whisper.cpp, llama.cpp),
// so that a file is given up only when it is proven broken. A load that fails
// for a reason that may not be the file's (too little memory, an open()
// error, the process killed or crashing meanwhile) keeps the file and loads it
// again at the next start; only two abnormal ends in a row during loads of the
// same file set it aside, so that it is downloaded again without a crash loop
// and without deleting what may be sound. When the download that follows ends
// the same way, before any load has ended well, the machine rather than the
// file ends the load (the OOM killer on a small machine, say): the file is
// then held back, neither loaded at start nor downloaded again, until the user
// asks for the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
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
// Beside a model set aside as "<name>.broken", until a load of the model ends
// well: whether it is held back, or which "<name>.broken" the download that
// follows must not bring back.
inline constexpr std::string_view kSpeechModelHeldBack = ".whisper_model_held_back";
inline constexpr std::string_view kSummaryModelHeldBack = ".summary_model_held_back";

// A model file whose loads are guarded.
struct GuardedModel {
  std::filesystem::path file;
  std::filesystem::path marker;
  std::filesystem::path held_back;  // the record of a file set aside or held back
  std::string_view kind;            // what the user reads: "speech model", "summary model"
  std::string_view asked_for_by;    // what loads it when it is held back: "a dictation press", "a summary"
  std::optional<FileProblem> (*check)(const std::filesystem::path&);  // its layout check

  std::filesystem::path set_aside() const { return file.string() + ".broken"; }
};

// The two models in `dir` (the support directory).
GuardedModel speech_model(const std::filesystem::path& dir);
GuardedModel summary_model(const std::filesystem::path& dir);

// Present on disk while it lives: the file's size and modification time, the
// process that loads it, and how many loads of that file before this one
// ended with the process. It covers what may end the process because of the
// model (the load, and what the first use of the loaded model risks). Its end
// (all of it ended well, or a reported error or exception on the way) clears
// the count. A termination request meanwhile says nothing against the file:
// the marker goes with it. Once the process has begun to exit, no marker is
// made.
class LoadMarker {
 public:
  explicit LoadMarker(const GuardedModel& model);
  // Given up. After ended_well, the model is no longer set aside or held
  // back on this machine: it has loaded and run through all the marker
  // covers.
  ~LoadMarker();
  LoadMarker(const LoadMarker&) = delete;
  LoadMarker& operator=(const LoadMarker&) = delete;

  // Everything the marker covers has ended well.
  void ended_well() { ended_well_ = true; }

 private:
  GuardedModel model_;
  bool ended_well_ = false;
  platform::RemoveFileOnTermination on_termination_;
};

// At start, before anything asks whether the model files are there: for each
// guarded model whose last load ended with the process, its layout check
// decides. Broken: the file goes (the missing-model path downloads it again).
// Sound: it is loaded again; after the second such end in a row for the same
// file it is renamed to "<name>.broken" (replacing an earlier one), with a log
// line and a notification saying why; it is held back instead when the
// "<name>.broken" set aside since the last load that ended well has the same
// size (the download did not help), or when the load that ended was one the
// user asked for while it was held back.
// A marker of another running program (one started without the
// single-instance lock) is left alone: its load is not over.
void review_interrupted_loads(AppHandle& app);

// Whether the model is held back: set aside because loading it ends the
// program, with nothing at its own name.
bool is_held_back(const GuardedModel& model);
// For the user's request of a held-back model: puts the set-aside file back
// under its name to be loaded again. It stays held back should that load end
// the program too, until a load ends well (LoadMarker::ended_well).
Expected<void> put_back(const GuardedModel& model);
// What a retry does with a model file: it fetches again only what is missing
// or failed, and never gives up a file that may be sound before a new one is
// whole (the model host may be down just then).
enum class RetryChoice {
  kKeep,     // present and not proven broken, and its load did not fail: nothing to fetch
  kReplace,  // its load failed: fetched again, and it stays until the new one is whole
  kFetch,    // missing, or proven broken (then removed): fetched
};
RetryChoice choose_for_retry(const GuardedModel& model, bool failed_to_load);

// What the user reads about a model held back.
std::string held_back_notice(const GuardedModel& model);

}  // namespace mirl::models
