#include "models/onboarding.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/support_dir.h"
#include "models/model_download.h"
#include "models/model_load.h"
#include "models/models.h"
#include "models/summary_download.h"

namespace mirl::models {

namespace fs = std::filesystem;

bool whisper_ready(AppState& state) { return static_cast<bool>(*state.whisper_context->lock()); }

Json get_ai_model_status() {
  Json status = Json::object();
  status["summary_ready"] = entry_exists(summary_model_path());
  status["whisper_ready"] = whisper_files_ready();
  return status;
}

std::string get_onboarding_step() {
  const bool speech = whisper_files_ready();
  const bool summary = entry_exists(summary_model_path());
  const bool marker = entry_exists(support_dir() / kOnboardingMarker);
  if (speech && summary && marker) return "done";
  if (!speech || !summary) return "download";
  return "ready";
}

// A model held back (loading it ended the program on this machine) is not
// fetched again by opening the page: the page says why, and its Retry (or a
// dictation press) loads it again.
void frontend_ready(const std::shared_ptr<AppHandle>& app) {
  const GuardedModel speech = speech_model(support_dir());
  const GuardedModel summary = summary_model(support_dir());
  if (is_held_back(speech)) {
    app->emit("download-error", Json(held_back_notice(speech)));
  } else if (!whisper_files_ready()) {
    spawn_model_download(app);
  }
  if (is_held_back(summary)) {
    app->emit("summary-model-download-error", Json(held_back_notice(summary)));
  } else {
    summarizer::spawn_summary_download(app);
  }
}

// Each model's files are removed only when no download of it runs: a
// download under way writes them, and the retry leaves it to finish. What is
// whole and did not fail to load is kept.
void retry_download(const std::shared_ptr<AppHandle>& app) {
  (void)retry_model_download(app);
  (void)summarizer::retry_summary_download(app);
}

Expected<void> complete_onboarding() {
  std::error_code ignored;
  fs::create_directories(support_dir(), ignored);
  std::FILE* f = std::fopen((support_dir() / kOnboardingMarker).c_str(), "wb");
  if (f == nullptr) return fail(std::strerror(errno));
  const bool written = std::fputs("1", f) >= 0;
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !written) return fail(std::strerror(written ? errno : write_errno));
  return {};
}

Expected<void> close_onboarding(AppHandle& app) {
  if (!app.window_exists("onboarding")) return {};
  return app.hide_window("onboarding");
}

}  // namespace mirl::models
