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

// Fetches the file whether or not one is there; an old one is replaced only
// by a whole new one.
Expected<void> fetch_summary_model(AppHandle& app) {
  auto done = download::download_file(app, models::summary_model_url(), models::summary_model_path(),
                                      "summary model", "summary-model-download-progress",
                                      models::download_size_cap(models::SUMMARY_MODEL_BYTES), models::gguf_problem);
  if (!done) return done;
  app.state().summary_model_load_failed->store(false);  // a new file: nothing has failed to load it yet
  app.emit("summary-model-download-complete", Json());
  return {};
}

void run_download(AppHandle& app, bool replace = false) {
  if (auto done = replace ? fetch_summary_model(app) : download_summary_model(app); !done) {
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
    const models::GuardedModel model = models::summary_model(models::support_dir());
    switch (models::choose_for_retry(model, app->state().summary_model_load_failed->load())) {
      case models::RetryChoice::kKeep:
        app->emit("summary-model-download-complete", Json());
        return;
      case models::RetryChoice::kReplace:
        return run_download(*app, /*replace=*/true);
      case models::RetryChoice::kFetch:
        return run_download(*app);
    }
  });
}

Expected<void> download_summary_model(AppHandle& app) {
  if (summary_model_exists()) return {};
  return fetch_summary_model(app);
}

}  // namespace mirl::summarizer
