#include "models/summary_download.h"

#include <string>
#include <system_error>
#include <thread>

#include "core/app_handle.h"
#include "core/log.h"
#include "core/threads.h"
#include "models/download.h"
#include "models/file_check.h"
#include "models/model_download.h"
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

}  // namespace

void spawn_summary_download(const std::shared_ptr<AppHandle>& app) {
  // Tested before the flag: a start while the file exists leaves it alone.
  if (summary_model_exists()) return;
  spawn_single_flight(DOWNLOADING, [app] { run_download(*app); });
}

bool retry_summary_download(const std::shared_ptr<AppHandle>& app) {
  const auto remove_files = [] {
    std::error_code ignored;
    fs::remove(models::summary_model_path(), ignored);
    fs::remove(download::partial_path(models::summary_model_path()), ignored);
  };
  return spawn_single_flight(DOWNLOADING, remove_files, [app] { run_download(*app); });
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
