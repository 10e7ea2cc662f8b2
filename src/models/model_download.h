// The speech model's download, and the install of its Core ML encoder
// archive (a step only where the encoder is used; see models::kUsesCoreMlEncoder).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/expected.h"

namespace mirl {
class AppHandle;
}

namespace mirl::models {

// True while a speech-model download thread runs.
extern std::atomic<bool> DOWNLOADING;

// The three download addresses: model host + publisher account + fixed path.
std::string whisper_model_url();
std::string encoder_zip_url();
std::string summary_model_url();
std::filesystem::path encoder_zip_path();

// Starts the download thread unless one runs; returns at once.
void spawn_model_download(const std::shared_ptr<AppHandle>& app);
// For a retry: unless a download runs, starts one that fetches again only
// what is missing or failed (models::choose_for_retry): a model file that is
// not proven broken and did not fail to load is kept (the run then only
// completes); one that failed to load is downloaded again over itself, so it
// stays should the download fail. A model held back is put back first. A
// download under way is left alone, its files untouched; false then.
bool retry_model_download(const std::shared_ptr<AppHandle>& app);
// The thread's work; reports through download-* events.
void download_model(AppHandle& app);
// The same run with the encoder counted as needed or not; download_model(app)
// passes kUsesCoreMlEncoder. With replace_model the model file is fetched
// even when one is there, and replaced once the new one is whole.
void download_model(AppHandle& app, bool with_encoder, bool replace_model = false);
// Unpacks the encoder archive into ".encoder-staging" and moves the encoder
// directory into place.
Expected<void> unzip_encoder();

}  // namespace mirl::models
