// Fetching one large file over HTTP(S) into place, with progress events.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace mirl {
class AppHandle;
}

namespace mirl::download {

// The partial file: `dest` with its last extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& dest);

// GET `url` into `dest` through the partial file, emitting `event` with a
// DownloadProgress payload at most every 100 ms. Errors: "Request failed for
// {label}: {}", "HTTP {status} for {label}", "Cannot create {label}: {}",
// "Read error for {label}: {}", "Write error for {label}: {}",
// "Failed to finalize {label}: {}". Blocks the calling thread.
Expected<void> download_file(AppHandle& app, const std::string& url, const std::filesystem::path& dest,
                             std::string_view label, std::string_view event);

}  // namespace mirl::download
