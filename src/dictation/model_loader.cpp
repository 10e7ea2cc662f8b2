// The model-loading thread: one per launch, started by the setup step.

#include <chrono>
#include <thread>

#include "core/app_handle.h"
#include "core/duration_text.h"
#include "core/log.h"
#include "dictation/dictation.h"
#include "dictation/ggml_runtime.h"
#include "models/models.h"
#include "platform/process_lifetime.h"

namespace mirl::dictation {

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

void report_failure(const std::shared_ptr<AppHandle>& app, const std::string& name) {
  log_line("Failed to load whisper model: " + name);
  app->emit("model-load-error", name);
}

}  // namespace

void load_whisper_model(const std::shared_ptr<AppHandle>& app,
                        Shared<Mutex<std::shared_ptr<whisper::Context>>> whisper_context,
                        Shared<Mutex<std::optional<whisper::State>>> whisper_state) {
  // A fresh installation waits here until onboarding has downloaded the model.
  while (!models::whisper_files_ready()) std::this_thread::sleep_for(kFilePollInterval);
  const auto start = std::chrono::steady_clock::now();

  load_ggml_backends();
  const std::string path = models::whisper_model_path().string();
  ::whisper_context* loaded = whisper_init_from_file_with_params_no_state(path.c_str(), context_params());
  if (loaded == nullptr) return report_failure(app, "InitError");
  auto context = std::make_shared<whisper::Context>(loaded);

  std::optional<whisper::State> state = whisper::State::create(context);
  if (!state) return report_failure(app, "InitError");

  // From here on a normal process exit skips the model libraries' destructors.
  platform::exit_without_native_destructors();
  whisper::warm_up(*state);

  *whisper_state->lock() = std::move(state);
  // Published last: whoever sees the context also finds the dictation state.
  *whisper_context->lock() = std::move(context);

  log_line("Whisper model ready in " + duration_text(std::chrono::steady_clock::now() - start));
  app->emit("model-ready", nullptr);
  app->track("model_ready");
}

}  // namespace mirl::dictation
