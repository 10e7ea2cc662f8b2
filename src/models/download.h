// Fetching one large file over HTTP(S) into place, with progress events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace mirl {
class AppHandle;
}

namespace mirl::download {

// The partial file: `dest` with its last extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& dest);

// What a completed partial file must be before it takes the final name: why
// it is not, or nothing when it is (see models/file_check.h).
using FileCheck = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// GET `url` into `dest` through the partial file, emitting `event` with a
// DownloadProgress payload at most every 100 ms. Errors: "Request failed for
// {label}: {}", "HTTP {status} for {label}", "Cannot create {label}: {}",
// "Read error for {label}: {}", "Write error for {label}: {}",
// "Failed to finalize {label}: {}", and "Invalid file for {label}: {}" for a
// reply that is a web page (text/html), has no body, or fails `check`. A
// transfer that moves under 1 byte/s for 60 s fails as a read error (a request
// error before the answer); test builds take the seconds from
// MIRL_TEST_DOWNLOAD_STALL_SECONDS when it is set. A reply is taken up to
// its declared length; without one, a reply that passes `size_cap` bytes
// fails as an invalid file at once, so a server that never stops cannot fill
// the disk. Blocks the calling thread.
Expected<void> download_file(AppHandle& app, const std::string& url, const std::filesystem::path& dest,
                             std::string_view label, std::string_view event, std::uint64_t size_cap,
                             const FileCheck& check = {});

}  // namespace mirl::download
