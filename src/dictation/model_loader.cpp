// The model-loading thread: one per launch, started by the setup step.

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/app_handle.h"
#include "core/duration_text.h"
#include "core/log.h"
#include "core/support_dir.h"
#include "dictation/dictation.h"
#include "dictation/ggml_runtime.h"
#include "models/file_check.h"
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

fs::path loading_marker_path() { return models::support_dir() / kModelLoadingMarker; }

// Present on disk exactly while whisper.cpp reads the model. Should the model
// take the process down, the next start finds it and does not load the same
// file again (see discard_model_of_interrupted_load).
// A termination request during the load (the session ending at logout) is no
// fault of the file, so the marker goes with it.
class LoadingMarker {
 public:
  LoadingMarker() : on_termination_(loading_marker_path()) {
    std::ofstream(loading_marker_path(), std::ios::binary | std::ios::trunc) << models::WHISPER_MODEL_FILE;
  }
  ~LoadingMarker() { forget_model_load(); }
  LoadingMarker(const LoadingMarker&) = delete;
  LoadingMarker& operator=(const LoadingMarker&) = delete;

 private:
  platform::RemoveFileOnTermination on_termination_;
};

struct LoadedModel {
  std::shared_ptr<whisper::Context> context;
  std::optional<whisper::State> state;
};

// The context and the dictation state, or why the file gives none.
Expected<LoadedModel> read_model(const fs::path& path) {
  // whisper.cpp trusts the file: a short one can load as an empty model or
  // keep it reading for ever, so its layout is walked first.
  if (auto problem = models::whisper_model_problem(path)) return fail(*problem);
  const LoadingMarker marker;
  ::whisper_context* loaded = whisper_init_from_file_with_params_no_state(path.c_str(), context_params());
  if (loaded == nullptr) return fail("whisper.cpp cannot load it");
  LoadedModel model{std::make_shared<whisper::Context>(loaded), std::nullopt};
  model.state = whisper::State::create(model.context);
  if (!model.state) return fail("whisper.cpp cannot make a decoding state from it");
  return model;
}

// Loads and warms up. whisper.cpp is C++ inside: a corrupt header can make it
// throw (std::bad_alloc, std::length_error), which ends up here as a failure
// instead of ending the process.
Expected<LoadedModel> load_and_warm_up(const fs::path& path) {
  try {
    load_ggml_backends();
    auto model = read_model(path);
    if (!model) return model;
    // From here on a normal process exit skips the model libraries' destructors.
    platform::exit_without_native_destructors();
    whisper::warm_up(*model->state);
    return model;
  } catch (const std::exception& e) {
    return fail(std::string("whisper.cpp failed with ") + e.what());
  } catch (...) {
    return fail("whisper.cpp failed with an unknown exception");
  }
}

// A model file that does not load would fail the same way at every start:
// it goes, and the next start downloads it again.
void discard_model(const fs::path& path, const std::string& why) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    log_line("Cannot remove " + path.filename().string() + ", which does not load (" + why + "): " + ec.message());
    return;
  }
  log_line("Removed " + path.filename().string() + ", which does not load (" + why +
           "); the next start downloads it again");
}

}  // namespace

void forget_model_load() {
  std::error_code ignored;
  fs::remove(loading_marker_path(), ignored);
}

void discard_model_of_interrupted_load() {
  std::error_code ec;
  if (!fs::exists(loading_marker_path(), ec)) return;
  const fs::path model = models::whisper_model_path();
  fs::remove(model, ec);
  const bool removed = !ec;
  fs::remove(loading_marker_path(), ec);
  log_line("[startup] the program ended while it loaded " + model.filename().string() + " last time; " +
           (removed ? "removed it to download it again" : "cannot remove it"));
}

void load_whisper_model(const std::shared_ptr<AppHandle>& app,
                        Shared<Mutex<std::shared_ptr<whisper::Context>>> whisper_context,
                        Shared<Mutex<std::optional<whisper::State>>> whisper_state) {
  // A fresh installation waits here until onboarding has downloaded the model.
  while (!models::whisper_files_ready()) std::this_thread::sleep_for(kFilePollInterval);
  const auto start = std::chrono::steady_clock::now();

  const fs::path path = models::whisper_model_path();
  auto model = load_and_warm_up(path);
  if (!model) {
    log_line("Failed to load whisper model: InitError");
    discard_model(path, model.error());
    app->emit("model-load-error", "InitError");
    return;
  }

  *whisper_state->lock() = std::move(model->state);
  // Published last: whoever sees the context also finds the dictation state.
  *whisper_context->lock() = std::move(model->context);

  log_line("Whisper model ready in " + duration_text(std::chrono::steady_clock::now() - start));
  app->emit("model-ready", nullptr);
  app->track("model_ready");
}

}  // namespace mirl::dictation
