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

// Starts the download unless the file exists or a download runs. A model held
// back (loading it ends the program) is put back instead, and its completion
// sent: the user asked for it.
void spawn_summary_download(const std::shared_ptr<AppHandle>& app);
// For a retry: unless a download runs, fetches again only what is missing or
// failed (models::choose_for_retry). A model file that is kept is answered
// with its completion again; one that failed to load is downloaded again over
// itself, so it stays should the download fail. A download under way is left
// alone, its files untouched; false then.
bool retry_summary_download(const std::shared_ptr<AppHandle>& app);
Expected<void> download_summary_model(AppHandle& app);

}  // namespace mirl::summarizer
