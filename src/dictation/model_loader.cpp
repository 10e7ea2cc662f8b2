// The model-loading thread: one per launch, started by the setup step.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/app_handle.h"
#include "core/duration_text.h"
#include "core/log.h"
#include "core/expected.h"
#include "dictation/dictation.h"
#include "dictation/ggml_runtime.h"
#include "models/file_check.h"
#include "models/model_load.h"
#include "models/models.h"
#include "platform/process_lifetime.h"

namespace mirl::dictation {

namespace fs = std::filesystem;

namespace {

constexpr auto kFilePollInterval = std::chrono::milliseconds(500);

whisper_context_params context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = true;
  p.flash_attn = true;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = {0, nullptr};
  p.dtw_mem_size = 1024 * 1024 * 128;
  return p;
}

struct LoadedModel {
  std::shared_ptr<whisper::Context> context;
  std::optional<whisper::State> state;
};

// What a failed load says about the file.
using LoadResult = tl::expected<LoadedModel, models::FileProblem>;

tl::unexpected<models::FileProblem> not_the_file(std::string why) {
  return tl::unexpected<models::FileProblem>(models::FileProblem{std::move(why), false});
}

// The context and the warmed-up dictation state. whisper.cpp trusts the file:
// a short one can load as an empty model or keep it reading for ever, and a
// well-formed but impossible header ends the process, so its layout is walked
// first. What whisper.cpp refuses after that (too little memory for the
// state, say) may pass: the file is kept for the next start. The marker
// covers the first decode too, which is where some broken files crash.
LoadResult read_and_warm_up(const fs::path& path) {
  if (auto problem = models::check_whisper_model(path)) return tl::unexpected<models::FileProblem>(*problem);
  models::LoadMarker marker(models::speech_model(path.parent_path()));
  ::whisper_context* loaded = whisper_init_from_file_with_params_no_state(path.c_str(), context_params());
  if (loaded == nullptr) return not_the_file("whisper.cpp cannot load it");
  LoadedModel model{std::make_shared<whisper::Context>(loaded), std::nullopt};
  model.state = whisper::State::create(model.context);
  if (!model.state) return not_the_file("whisper.cpp cannot make a decoding state from it");
  // From here on a normal process exit skips the model libraries' destructors.
  platform::exit_without_native_destructors();
  whisper::warm_up(*model.state);
  marker.ended_well();
  return model;
}

// whisper.cpp is C++ inside: running out of memory (std::bad_alloc), among
// others, ends up here as a failure instead of ending the process.
LoadResult load_and_warm_up(const fs::path& path) {
  try {
    load_ggml_backends();
    return read_and_warm_up(path);
  } catch (const std::exception& e) {
    return not_the_file(std::string("whisper.cpp failed with ") + e.what());
  } catch (...) {
    return not_the_file("whisper.cpp failed with an unknown exception");
  }
}

// A file whose layout is broken would fail the same way at every start: it
// goes, and the next start downloads it again. Any other stays.
void settle_failed_load(const fs::path& path, const models::FileProblem& problem) {
  const std::string name = path.filename().string();
  if (!problem.broken) {
    log_line("Kept " + name + ", which did not load (" + problem.why + "); the next start loads it again");
    return;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    log_line("Cannot remove " + name + ", which does not load (" + problem.why + "): " + ec.message());
    return;
  }
  log_line("Removed " + name + ", which does not load (" + problem.why + "); the next start downloads it again");
}

// What tells one file at the model's name from another: a new download or a
// file put back has another inode or modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino,
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

}  // namespace

bool load_whisper_model(const std::shared_ptr<AppHandle>& app,
                        Shared<Mutex<std::shared_ptr<whisper::Context>>> whisper_context,
                        Shared<Mutex<std::optional<whisper::State>>> whisper_state) {
  // A fresh installation waits here until onboarding has downloaded the model.
  while (!models::whisper_files_ready()) std::this_thread::sleep_for(kFilePollInterval);
  const auto start = std::chrono::steady_clock::now();

  const fs::path path = models::whisper_model_path();
  auto model = load_and_warm_up(path);
  if (!model) {
    log_line("Failed to load whisper model: InitError");
    settle_failed_load(path, model.error());
    app->state().speech_model_load_failed->store(true);
    app->emit("model-load-error", "InitError");
    return false;
  }

  *whisper_state->lock() = std::move(model->state);
  // Published last: whoever sees the context also finds the dictation state.
  *whisper_context->lock() = std::move(model->context);
  app->state().speech_model_load_failed->store(false);

  log_line("Whisper model ready in " + duration_text(std::chrono::steady_clock::now() - start));
  app->emit("model-ready", nullptr);
  app->track("model_ready");
  return true;
}

void run_model_loader(const std::shared_ptr<AppHandle>& app,
                      Shared<Mutex<std::shared_ptr<whisper::Context>>> whisper_context,
                      Shared<Mutex<std::optional<whisper::State>>> whisper_state) {
  const fs::path path = models::whisper_model_path();
  while (!load_whisper_model(app, whisper_context, whisper_state)) {
    // The file that failed would fail again; another one (a retry's
    // download, a file put back) is loaded once it is in place.
    const auto failed = file_identity(path);
    while (!models::whisper_files_ready() || file_identity(path) == failed) {
      std::this_thread::sleep_for(kFilePollInterval);
    }
    app->emit("model-loading", nullptr);
  }
}

}  // namespace mirl::dictation
