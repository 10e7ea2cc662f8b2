// The table of stored pages built from ui/ and the lookup the shell serves
// pages with.

#include "core/page_assets.h"
#include "core/page_policy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mirl/build_config.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;

// Every test here compares the built-in table against the files of this folder as they stand when
// the test runs, not as they stood at build time.
const fs::path kUiDir = fs::path(MIRL_TEST_SOURCE_DIR) / ".." / "ui";
constexpr std::string_view kSharedScript = "/assets/analytics-DRy967G4.js";

std::string text_of(const ServedPage& page) { return std::string(page.bytes.begin(), page.bytes.end()); }

// The search resumes after the inserted text, so a replacement that contains `from` is not matched
// again. For example, replacing "a" with "aa" in "a" gives "aa" and stops.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Returns a SHA-256 digest of the bytes in base64, quoted as a policy source. The 32-byte digest
// becomes 44 base64 characters ending in "=". The quotes and the "sha256-" prefix add 9 more, for
// 53 in all. The 64-byte buffer holds the 44 characters plus the terminating zero that
// EVP_EncodeBlock writes.
std::string csp_hash(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  unsigned char base64[64];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(length)) + "'";
}

// Keys are "/" plus the file's path relative to ui/, with forward slashes. As a set they must
// equal the folder's regular files exactly, so a file added or removed without a rebuild fails
// here.
TEST(PageAssets, TableHoldsEveryFileOfTheUiFolderSortedByKey) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kUiDir)) {
    // Appended, not "/" + the path: GCC 12 takes that for an overlapping copy.
    if (entry.is_regular_file()) {
      files.insert(std::string("/").append(entry.path().lexically_relative(kUiDir).generic_string()));
    }
  }
  std::vector<std::string> keys;
  for (const auto& asset : page_assets().entries) keys.emplace_back(asset.key);

  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), files);
  EXPECT_TRUE(files.contains("/indicator.html"));
  EXPECT_TRUE(files.contains(std::string(kSharedScript)));
}

// Equal text shows that the stored stream decompresses to the file byte for byte and that the type
// comes from the .html extension.
TEST(PageAssets, PageIsServedWithItsExactBytes) {
  const auto page = serve_page(page_assets(), "/indicator.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(text_of(*page), test::read_file(kUiDir / "indicator.html"));
}

// In this script, every occurrence of the two placeholders is replaced by the build's analytics
// values. The stored bytes therefore differ from the file unless those values equal the
// placeholders.
TEST(PageAssets, SharedScriptCarriesTheBuildsAnalyticsSettings) {
  const auto script = serve_page(page_assets(), kSharedScript);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  std::string expected = test::read_file(kUiDir / "assets/analytics-DRy967G4.js");
  expected = replace_all(expected, "__MIRL_ANALYTICS_KEY__", build_config::kAnalyticsKey);
  expected = replace_all(expected, "__MIRL_ANALYTICS_HOST__", build_config::kAnalyticsHost);
  EXPECT_EQ(text_of(*script), expected);
}

// The path is percent-decoded and then compared exactly and case-sensitively with the keys. There
// are no index pages, no missing leading slash, no added extension and no trailing slash. A lone
// "%" fails. "%2F" decodes to the nested key's "/", and lowercase hex such as "%2d" decodes too.
TEST(PageAssets, KeysMatchExactlyAfterPercentDecoding) {
  struct Case {
    std::string_view path;
    bool found;
  };
  const Case cases[] = {
      {"/", false},
      {"/index.html", false},
      {"/Indicator.html", false},
      {"indicator.html", false},
      {"/indicator", false},
      {"/indicator.html/", false},
      {"/indicator.html%", false},
      {"/%69ndicator%2Ehtml", true},
      {"/assets%2Fanalytics-DRy967G4.js", true},
      {"/assets/fonts%2dmono.css", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_page(page_assets(), c.path).has_value(), c.found) << c.path;
  }
}

TEST(PageAssets, ScriptHashesAreTheCspHashesOfTheServedScripts) {
  std::set<std::string> expected;
  for (const auto& asset : page_assets().entries) {
    if (!asset.key.ends_with(".js")) continue;
    const auto script = serve_page(page_assets(), asset.key);
    ASSERT_TRUE(script) << asset.key;
    expected.insert(csp_hash(script->bytes));
  }
  const std::set<std::string> stored(page_assets().script_hashes.begin(), page_assets().script_hashes.end());
  EXPECT_EQ(stored, expected);
  // The set collapses duplicates, so equal sizes show that the stored list names each script once.
  EXPECT_EQ(stored.size(), page_assets().script_hashes.size());

  // The shared script's hash must be taken from the served bytes after substitution. A hash of the
  // file as stored on disk would not match.
  const auto shared = serve_page(page_assets(), kSharedScript);
  ASSERT_TRUE(shared);
  const std::string hash = csp_hash(shared->bytes);
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash.substr(hash.size() - 2), "='");
  EXPECT_TRUE(stored.contains(hash));
}

// A Brotli stream starts with its window size: a set lowest bit, then 22 - 17
// in the next three bits.
TEST(PageAssets, EveryStreamDeclaresA22BitWindowAndDecompresses) {
  // 0x0b is the lowest bit set plus 5 (22 - 17) in the next three bits: 1 + 5 × 2 = 11.
  for (const auto& asset : page_assets().entries) {
    ASSERT_FALSE(asset.data.empty()) << asset.key;
    EXPECT_EQ(asset.data[0] & 0x0f, 0x0b) << asset.key;
    EXPECT_TRUE(serve_page(page_assets(), asset.key)) << asset.key;
  }
}

TEST(PageAssets, DamagedStreamCountsAsMissing) {
  const PageAsset* indicator = nullptr;
  for (const auto& asset : page_assets().entries) {
    if (asset.key == "/indicator.html") indicator = &asset;
  }
  ASSERT_NE(indicator, nullptr);
  const std::vector<std::uint8_t> stream(indicator->data.begin(), indicator->data.end());

  std::vector<std::uint8_t> corrupted = stream;
  // Starting at index 2 leaves the first bytes, and with them the window header, as they were.
  // Only the body is damaged.
  for (std::size_t i = 2; i < corrupted.size(); i += 7) corrupted[i] ^= 0x5a;
  const std::vector<std::uint8_t> truncated(stream.begin(), stream.begin() + std::ssize(stream) / 2);
  std::vector<std::uint8_t> trailing = stream;
  trailing.push_back(0);

  // Each damaged form must make the lookup return nothing rather than partial or wrong bytes:
  // flipped bytes, the first half only, or one extra byte after the end. The intact copy in the
  // same hand-built table is served, which shows that the refusal comes from the damage alone.
  for (const auto& damaged : {corrupted, truncated, trailing}) {
    // A table with just this entry and empty script-hash lists.
    const PageAsset entries[] = {{"/indicator.html", damaged}};
    EXPECT_FALSE(serve_page(PageAssets{entries, {}, {}}, "/indicator.html"));
  }
  const PageAsset intact[] = {{"/indicator.html", stream}};
  EXPECT_TRUE(serve_page(PageAssets{intact, {}, {}}, "/indicator.html"));
}

TEST(PageAssets, ContentTypeFollowsTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a.html", "text/html"},  {"/assets/a.js", "text/javascript"}, {"/a.css", "text/css"},
      {"/f.woff2", "font/woff2"}, {"/a.json", "application/json"},      {"/i.png", "image/png"},
      {"/i.svg", "image/svg+xml"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}


// The packer names each inline script by the hash of its text as the browser
// reads it; a script it misses or cuts wrongly would not run under the
// pages' policy.
TEST(PagePolicy, InlineScriptsAreFoundAsABrowserFindsThem) {
  struct Case {
    std::string_view name;
    std::string_view html;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"plain", "<p>a</p><script>let a = 1;</script>", {"let a = 1;"}},
      {"several, with a stored one between",
       "<script>one()</script><script type=\"module\" crossorigin src=\"/assets/a.js\"></script>\n<script>two()</script>",
       {"one()", "two()"}},
      {"attribute names in any case", "<SCRIPT SRC='/a.js'></SCRIPT><Script>x</sCrIpT>", {"x"}},
      {"a quoted \">\" and a data attribute named like src",
       "<script data-src=\"a\" title=\"a > b\">t()</script>", {"t()"}},
      {"closing tags in strings end nothing but </script",
       "<script>const s = '</li></scripts></script-x>';</script >", {"const s = '</li></scripts></script-x>';"}},
      {"comments hold no script", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
      {"not a script element", "<scripts>a</scripts><noscript>b</noscript>", {}},
      {"line breaks as the parser reads them", "<script>a\r\nb\rc\n</script>", {"a\nb\nc\n"}},
      {"empty", "<script></script>", {""}},
  };
  // Scripts come in document order. Elements with src, elements inside comments and elements with
  // other names are skipped. CR LF and lone CR become LF, and an empty element still yields an
  // empty script, which has a hash of its own.
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.name;
}

// The policy starts from default-src 'none'. script-src lists 'self' and then the hashes in the
// given order, and connect-src adds the host only when it is not empty.
TEST(PagePolicy, PagesMayConnectOnlyToTheirSchemeAndTheAnalyticsHost) {
  const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
  const std::string with_host = content_security_policy(hashes, "https://events.example");
  EXPECT_NE(with_host.find("; script-src 'self' 'sha256-a' 'sha256-b'; "), std::string::npos) << with_host;
  EXPECT_NE(with_host.find("; connect-src 'self' https://events.example; "), std::string::npos) << with_host;
  EXPECT_TRUE(with_host.starts_with("default-src 'none'; ")) << with_host;
  const std::string without = content_security_policy({}, "");
  EXPECT_NE(without.find("; script-src 'self'; "), std::string::npos) << without;
  EXPECT_NE(without.find("; connect-src 'self'; "), std::string::npos) << without;
}

// Pages other than HTML have no inline hashes. Each HTML page must have at least one inline
// script, and its stored hashes must equal, in order, the hashes of the scripts found in its
// served text.
TEST(PageAssets, EveryPageHasItsInlineScriptsNamed) {
  for (const auto& asset : page_assets().entries) {
    if (!asset.key.ends_with(".html")) {
      EXPECT_TRUE(inline_script_hashes(page_assets(), asset.key).empty()) << asset.key;
      continue;
    }
    const auto page = serve_page(page_assets(), asset.key);
    ASSERT_TRUE(page) << asset.key;
    std::vector<std::string> expected;
    for (const auto& script : inline_scripts(text_of(*page))) {
      expected.push_back(csp_hash(std::vector<std::uint8_t>(script.begin(), script.end())));
    }
    const auto stored = inline_script_hashes(page_assets(), asset.key);
    EXPECT_FALSE(expected.empty()) << asset.key;
    EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.end()), expected) << asset.key;
  }
}

}  // namespace
}  // namespace mirl
