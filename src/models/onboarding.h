// The onboarding commands: model readiness as the pages ask for it, the
// onboarding step and marker, and starting, retrying and closing.
#pragma once

#include <memory>
#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace mirl {
class AppHandle;
struct AppState;
}

namespace mirl::models {

inline constexpr const char* kOnboardingMarker = ".onboarding_complete";

// Whether the speech model is loaded in memory (not only on disk).
bool whisper_ready(AppState& state);
// {"summary_ready": bool, "whisper_ready": bool}: files on disk.
Json get_ai_model_status();
// "done", "download" or "ready".
std::string get_onboarding_step();
void frontend_ready(const std::shared_ptr<AppHandle>& app);
void retry_download(const std::shared_ptr<AppHandle>& app);
Expected<void> complete_onboarding();
Expected<void> close_onboarding(AppHandle& app);

}  // namespace mirl::models
