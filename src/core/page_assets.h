// The pages stored inside the program: each file of ui/ compressed with
// Brotli under its path key ("/indicator.html"). The table is generated at
// build time by the page packer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirl {

struct PageAsset {
  std::string_view key;                // "/indicator.html"
  std::span<const std::uint8_t> data;  // one Brotli stream
};

struct PageAssets {
  std::span<const PageAsset> entries;
  // Content-security-policy hashes ('sha256-…') of the stored scripts.
  std::span<const std::string_view> script_hashes;
};

// The generated table.
const PageAssets& page_assets();

struct ServedPage {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};

// The uncompressed file for a request path (percent-decoded first, matched
// exactly, case included); nullopt for "/", unknown keys and streams that do
// not decompress. Decompresses afresh on every call.
std::optional<ServedPage> serve_page(const PageAssets& assets, std::string_view request_path);

// "text/html", "text/javascript", ... by file name extension.
std::string content_type_for(std::string_view key);

}  // namespace mirl
