#include "core/page_policy.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace mirl {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` at `at` starts with the lower-case `word`, in any letter case.
bool starts_with_word(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// A tag name ends at a space, "/" or ">" (or the end of the text).
bool tag_name_ends(std::string_view text, std::size_t at) {
  return at >= text.size() || is_space(text[at]) || text[at] == '/' || text[at] == '>';
}

struct OpenTag {
  std::size_t end = std::string_view::npos;  // just past its ">"
  bool has_src = false;
};

// Reads the attributes of a start tag whose name ends at `at`: names up to
// "=", a space, "/" or ">"; values quoted or bare.
OpenTag read_open_tag(std::string_view html, std::size_t at) {
  OpenTag tag;
  while (at < html.size()) {
    while (at < html.size() && (is_space(html[at]) || html[at] == '/')) ++at;
    if (at >= html.size()) break;
    if (html[at] == '>') {
      tag.end = at + 1;
      break;
    }
    const std::size_t name_start = at;
    while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/') ++at;
    const std::string_view name = html.substr(name_start, at - name_start);
    if (name.size() == 3 && starts_with_word(name, 0, "src")) tag.has_src = true;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at >= html.size() || html[at] != '=') continue;
    ++at;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
      const std::size_t close = html.find(html[at], at + 1);
      at = close == std::string_view::npos ? html.size() : close + 1;
    } else {
      while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
    }
  }
  return tag;
}

// Where the script's text ends: at the first "</script" that ends a tag name.
std::size_t script_text_end(std::string_view html, std::size_t at) {
  for (std::size_t close = html.find("</", at); close != std::string_view::npos; close = html.find("</", close + 2)) {
    if (starts_with_word(html, close + 2, "script") && tag_name_ends(html, close + 8)) return close;
  }
  return html.size();
}

std::string normalised_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string content_security_policy(std::span<const std::string_view> inline_script_hashes,
                                    std::string_view analytics_host) {
  std::string scripts = "script-src 'self'";
  for (const auto hash : inline_script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  std::string connect = "connect-src 'self'";
  if (!analytics_host.empty()) {
    connect += ' ';
    connect += analytics_host;
  }
  // Styles may be inline (every page has its own sheet and sets element
  // styles), but style sheets, fonts and images come from the page table
  // only; a data: image is the settings page's select arrow.
  return "default-src 'none'; " + scripts + "; style-src 'self' 'unsafe-inline'; font-src 'self'; " +
         "img-src 'self' data:; " + connect + "; frame-src 'self'; frame-ancestors 'none'; base-uri 'none'; " +
         "form-action 'none'";
}

// Follows the way an HTML parser finds script elements: comments hold no
// elements, and a script's text runs to the first "</script" tag, whatever
// it quotes.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.compare(at, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    if (!starts_with_word(html, at + 1, "script") || !tag_name_ends(html, at + 7)) {
      ++at;
      continue;
    }
    const OpenTag tag = read_open_tag(html, at + 7);
    if (tag.end == std::string_view::npos) break;
    const std::size_t end = script_text_end(html, tag.end);
    if (!tag.has_src) scripts.push_back(normalised_line_breaks(html.substr(tag.end, end - tag.end)));
    at = end;
  }
  return scripts;
}

std::string script_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

}  // namespace mirl
