/*
 * Serves the pages stored in the program: a request path is percent-decoded, matched exactly
 * against the table's keys, and the entry's Brotli stream is decompressed afresh, with a content
 * type chosen by extension. Truncated, corrupt or overlong streams give nullopt rather than
 * partial bytes. Inline script hashes are found under the same key in a separate table.
 */
#include "core/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace mirl {
namespace {

constexpr std::size_t kWorkingBufferSize = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a '%' that does not start a valid escape is kept.
std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both hex digits must exist and be valid: a "%4" at the end of a path, or a "%zz", is copied
    // as written.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        // Example: "%2F" gives 2 * 16 + 15 = 47, and the loop then skips the two digits it
        // consumed.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// One whole Brotli stream, fed and drained through fixed working buffers.
// Truncated, corrupt or trailing-garbage input gives nullopt.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
  const Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kWorkingBufferSize> input;
  std::array<std::uint8_t, kWorkingBufferSize> output;
  std::size_t consumed = 0;  // bytes of `stream` moved into `input`
  const std::uint8_t* next_in = input.data();
  std::size_t available_in = 0;

  for (;;) {
    // Refills only once the decoder has used up all staged input, copying at most one buffer's
    // worth from where the last copy stopped.
    if (available_in == 0 && consumed < stream.size()) {
      const std::size_t n = std::min(input.size(), stream.size() - consumed);
      std::memcpy(input.data(), stream.data() + consumed, n);
      consumed += n;
      next_in = input.data();
      available_in = n;
    }
    std::uint8_t* next_out = output.data();
    std::size_t available_out = output.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Whatever the decoder produced in this pass is kept before the result is checked, since a
    // pass may both emit bytes and ask for more.
    out.insert(out.end(), output.data(), next_out);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with unread staged bytes or an unstaged tail means data follows the stream's
        // end.
        if (available_in != 0 || consumed != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // More input is wanted but the whole stream is already staged, so the stream is truncated.
        if (consumed == stream.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

const PageAsset* find(const PageAssets& assets, std::string_view key) {
  // An exact, case-sensitive linear match; the first entry with the key wins.
  const auto it = std::ranges::find(assets.entries, key, &PageAsset::key);
  return it == assets.entries.end() ? nullptr : &*it;
}

}  // namespace

std::optional<ServedPage> serve_page(const PageAssets& assets, std::string_view request_path) {
  const std::string key = percent_decode(request_path);
  const PageAsset* asset = find(assets, key);
  if (asset == nullptr) return std::nullopt;
  auto bytes = decompress(asset->data);
  if (!bytes) return std::nullopt;
  return ServedPage{key, std::move(*bytes), content_type_for(key)};
}

std::span<const std::string_view> inline_script_hashes(const PageAssets& assets, std::string_view key) {
  const auto it = std::ranges::find(assets.inline_script_hashes, key, &PageScriptHashes::key);
  if (it == assets.inline_script_hashes.end()) return {};
  return it->hashes;
}

std::string content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"},     {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},
  };
  // Suffixes are compared case-sensitively, so "/A.HTML" falls through to the default type.
  for (const auto& [extension, type] : kTypes) {
    if (key.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace mirl
