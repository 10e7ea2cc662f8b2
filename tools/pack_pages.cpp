// mirl-pack-pages: turns the page folder into the table of stored pages.
//
//   mirl-pack-pages [--set NAME=VALUE]... <ui dir> <out.cpp>
//   mirl-pack-pages --policy <page.html> <analytics host>
//
// Every file under <ui dir> (sorted by path, so the output is stable) is
// compressed as one Brotli stream and written as a byte array under the key
// "/" + its path with forward slashes. For every script the content-security-
// policy hash of its bytes is listed too, and for every page the hashes of its
// inline scripts, which its policy names. Each --set replaces the placeholder
// __NAME__ in script files with VALUE, verbatim, before hashing and
// compressing; that is how build-time settings (the analytics key and host)
// reach the pages.
//
// --policy prints the content-security policy the program sends with that
// page when built with that analytics host (the page tests serve it too).

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/page_policy.h"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Best compression: packing runs once per build, decoding speed does not depend
// on it. Every stream declares the same 4 MiB window.
constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;

struct Substitution {
  std::string placeholder;  // "__NAME__"
  std::string value;
};

struct Asset {
  std::string key;  // "/assets/fonts.css"
  Bytes bytes;      // uncompressed, after substitution
};

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_script(std::string_view key) { return key.ends_with(".js"); }
bool is_page(std::string_view key) { return key.ends_with(".html"); }

std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void substitute(Bytes& bytes, const std::vector<Substitution>& substitutions) {
  std::string text(bytes.begin(), bytes.end());
  for (const auto& [placeholder, value] : substitutions) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  bytes.assign(text.begin(), text.end());
}

// Regular files below `root`, keyed and sorted by their path with forward
// slashes.
std::vector<Asset> collect(const fs::path& root, const std::vector<Substitution>& substitutions) {
  if (!fs::is_directory(root)) throw std::runtime_error(root.string() + " is not a folder");
  std::vector<Asset> assets;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Appended to a fresh "/" rather than "/" + the path: GCC 12 warns
    // (-Wrestrict, falsely) about a literal put before a temporary string.
    std::string key = "/";
    key += entry.path().lexically_relative(root).generic_string();
    Asset asset{std::move(key), read_file(entry.path())};
    if (is_script(asset.key)) substitute(asset.bytes, substitutions);
    assets.push_back(std::move(asset));
  }
  std::ranges::sort(assets, {}, &Asset::key);
  return assets;
}

Bytes compress(const Bytes& input) {
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(input.size()), 64);
  Bytes out(size);
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, input.size(),
                             input.data(), &size, out.data())) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A C++ string literal for a key or hash (both plain printable ASCII in
// practice; anything else is escaped).
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void write_byte_array(std::ostream& out, std::string_view name, const Bytes& bytes) {
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 24 == 0 ? "\n  " : "") << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
}

struct PageHashes {
  std::string key;
  std::vector<std::string> hashes;
};

void write_string_array(std::ostream& out, std::string_view name, const std::vector<std::string>& strings) {
  out << "constexpr std::string_view " << name << "[] = {\n";
  for (const auto& text : strings) out << "  " << cpp_literal(text) << ",\n";
  out << "};\n";
}

// Pages without inline scripts are left out of the map.
void write_page_hashes(std::ostream& out, const std::vector<PageHashes>& pages) {
  std::size_t listed = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hashes.empty()) continue;
    out << '\n';
    write_string_array(out, "kInlineHashes" + std::to_string(i), pages[i].hashes);
    ++listed;
  }
  if (listed == 0) return;
  out << "\nconstexpr PageScriptHashes kPageScripts[] = {\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!pages[i].hashes.empty()) out << "  {" << cpp_literal(pages[i].key) << ", kInlineHashes" << i << "},\n";
  }
  out << "};\n";
}

bool has_inline_scripts(const std::vector<PageHashes>& pages) {
  return std::ranges::any_of(pages, [](const PageHashes& page) { return !page.hashes.empty(); });
}

void write_table(std::ostream& out, const std::vector<Asset>& assets, const std::vector<std::string>& hashes,
                 const std::vector<PageHashes>& pages) {
  if (!assets.empty()) {
    out << "\nconstexpr PageAsset kEntries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      out << "  {" << cpp_literal(assets[i].key) << ", kStream" << i << "},\n";
    }
    out << "};\n";
  }
  if (!hashes.empty()) {
    out << '\n';
    write_string_array(out, "kScriptHashes", hashes);
  }
  write_page_hashes(out, pages);
  out << "\nconstexpr PageAssets kAssets{" << (assets.empty() ? "{}" : "kEntries") << ", "
      << (hashes.empty() ? "{}" : "kScriptHashes") << ", " << (has_inline_scripts(pages) ? "kPageScripts" : "{}")
      << "};\n";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  for (const auto& script : mirl::inline_scripts(html)) hashes.push_back(mirl::script_hash(script));
  return hashes;
}

std::string generate(const std::vector<Asset>& assets) {
  std::ostringstream out;
  out << "// Generated by mirl-pack-pages. Do not edit.\n// key: compressed / uncompressed bytes\n";
  std::vector<Bytes> streams;
  std::vector<std::string> hashes;
  std::vector<PageHashes> pages;
  for (const auto& asset : assets) {
    streams.push_back(compress(asset.bytes));
    out << "//   " << asset.key << ": " << streams.back().size() << " / " << asset.bytes.size() << "\n";
    if (is_script(asset.key)) hashes.push_back(mirl::script_hash(text_of(asset.bytes)));
    if (is_page(asset.key)) pages.push_back({asset.key, inline_script_hashes(text_of(asset.bytes))});
  }
  out << "\n#include <cstdint>\n#include <string_view>\n\n#include \"core/page_assets.h\"\n\n"
      << "namespace mirl {\nnamespace {\n\n";
  for (std::size_t i = 0; i < streams.size(); ++i) write_byte_array(out, "kStream" + std::to_string(i), streams[i]);
  write_table(out, assets, hashes, pages);
  out << "\n}  // namespace\n\nconst PageAssets& page_assets() { return kAssets; }\n\n}  // namespace mirl\n";
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

int usage() {
  std::fputs("usage: mirl-pack-pages [--set NAME=VALUE]... <ui dir> <out.cpp>\n"
             "       mirl-pack-pages --policy <page.html> <analytics host>\n",
             stderr);
  return 2;
}

void print_policy(const fs::path& page, std::string_view analytics_host) {
  const Bytes html = read_file(page);
  const std::vector<std::string> hashes = inline_script_hashes(text_of(html));
  const std::vector<std::string_view> views(hashes.begin(), hashes.end());
  std::printf("%s\n", mirl::content_security_policy(views, analytics_host).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--policy") {
    if (argc != 4) return usage();
    try {
      print_policy(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mirl-pack-pages: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  std::vector<Substitution> substitutions;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--set") {
      if (++i == argc) return usage();
      const std::string_view assignment = argv[i];
      const auto equals = assignment.find('=');
      if (equals == std::string_view::npos || equals == 0) return usage();
      substitutions.push_back({"__" + std::string(assignment.substr(0, equals)) + "__",
                               std::string(assignment.substr(equals + 1))});
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return usage();
  try {
    const fs::path root = positional[0];
    write_file(positional[1], generate(collect(root, substitutions)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirl-pack-pages: %s\n", e.what());
    return 1;
  }
  return 0;
}
