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

// The content-security-policy hashes of one page's own inline scripts.
struct PageScriptHashes {
  std::string_view key;                      // "/indicator.html"
  std::span<const std::string_view> hashes;  // "'sha256-…'", in document order
};

struct PageAssets {
  std::span<const PageAsset> entries;
  // Content-security-policy hashes ('sha256-…') of the stored scripts.
  std::span<const std::string_view> script_hashes;
  // Per page, the hashes of its inline scripts; the pages' policies name them.
  std::span<const PageScriptHashes> inline_script_hashes;
};

// The generated table.
const PageAssets& page_assets();

struct ServedPage {
  std::string key;  // the decoded path key it was found under
  std::vector<std::uint8_t> bytes;
  std::string content_type;
};

// The uncompressed file for a request path (percent-decoded first, matched
// exactly, case included); nullopt for "/", unknown keys and streams that do
// not decompress. Decompresses afresh on every call.
std::optional<ServedPage> serve_page(const PageAssets& assets, std::string_view request_path);

// The hashes of the inline scripts of the page stored under `key`; empty for
// any other key.
std::span<const std::string_view> inline_script_hashes(const PageAssets& assets, std::string_view key);

// "text/html", "text/javascript", ... by file name extension.
std::string content_type_for(std::string_view key);

}  // namespace mirl
