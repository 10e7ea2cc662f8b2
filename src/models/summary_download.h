// The summary model's download (module summarizer).
#pragma once

#include <atomic>
#include <memory>

#include "core/expected.h"

namespace mirl {
class AppHandle;
}

namespace mirl::summarizer {

// True while the summary-model download thread runs.
extern std::atomic<bool> DOWNLOADING;

// Starts the download unless the file exists or a download runs.
void spawn_summary_download(const std::shared_ptr<AppHandle>& app);
// For a retry: unless a download runs, removes the summary model and its
// partial file and starts a fresh download. A download under way is left
// alone, its files untouched; false then.
bool retry_summary_download(const std::shared_ptr<AppHandle>& app);
Expected<void> download_summary_model(AppHandle& app);

}  // namespace mirl::summarizer
