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
Expected<void> download_summary_model(AppHandle& app);

}  // namespace mirl::summarizer
