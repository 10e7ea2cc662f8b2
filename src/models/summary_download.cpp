#include "models/summary_download.h"

#include <string>
#include <system_error>
#include <thread>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/support_dir.h"
#include "core/threads.h"
#include "models/download.h"
#include "models/file_check.h"
#include "models/model_download.h"
#include "models/model_load.h"
#include "models/models.h"

namespace mirl::summarizer {

namespace fs = std::filesystem;

std::atomic<bool> DOWNLOADING{false};

namespace {

bool summary_model_exists() {
  std::error_code ec;
  return fs::exists(models::summary_model_path(), ec);
}

void run_download(AppHandle& app) {
  if (auto done = download_summary_model(app); !done) {
    log_line("[summary] download failed: " + done.error());
    app.emit("summary-model-download-error", Json(done.error()));
  }
}

// Asked for while it is held back: the file set aside comes back, which is
// all a download could bring.
bool put_back_held_model(AppHandle& app) {
  const models::GuardedModel model = models::summary_model(models::support_dir());
  if (!models::is_held_back(model)) return false;
  if (auto back = models::put_back(model); !back) {
    log_line("[summary] " + back.error());
    app.emit("summary-model-download-error", Json(back.error()));
    return true;
  }
  app.emit("summary-model-download-complete", Json());
  return true;
}

// As the speech model's retry: a file that is whole and did not fail to load
// stays, and is answered with its completion again.
bool keeps_for_retry(AppHandle& app) {
  const fs::path path = models::summary_model_path();
  if (!summary_model_exists() || app.state().summary_model_load_failed->load() || models::check_gguf(path)) {
    return false;
  }
  log_line("[summary] retry keeps " + path.filename().string() + ": it is whole and has not failed to load");
  return true;
}

}  // namespace

void spawn_summary_download(const std::shared_ptr<AppHandle>& app) {
  // Tested before the flag: a start while the file exists leaves it alone.
  if (summary_model_exists() || put_back_held_model(*app)) return;
  spawn_single_flight(DOWNLOADING, [app] { run_download(*app); });
}

bool retry_summary_download(const std::shared_ptr<AppHandle>& app) {
  return spawn_single_flight(DOWNLOADING, [app] {
    if (put_back_held_model(*app)) return;
    std::error_code ignored;
    fs::remove(download::partial_path(models::summary_model_path()), ignored);
    if (keeps_for_retry(*app)) {
      app->emit("summary-model-download-complete", Json());
      return;
    }
    fs::remove(models::summary_model_path(), ignored);
    run_download(*app);
  });
}

Expected<void> download_summary_model(AppHandle& app) {
  if (summary_model_exists()) return {};
  auto done = download::download_file(app, models::summary_model_url(), models::summary_model_path(),
                                      "summary model", "summary-model-download-progress",
                                      models::download_size_cap(models::SUMMARY_MODEL_BYTES), models::gguf_problem);
  if (!done) return done;
  app.emit("summary-model-download-complete", Json());
  return {};
}

}  // namespace mirl::summarizer
