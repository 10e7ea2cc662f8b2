// The content-security policy of the stored pages, and what the page packer
// needs to build it: the inline scripts of a page and their hashes.
//
// A page may run only what the program carries: scripts of the page table
// ('self') and the page's own inline scripts, named by their hashes. It may
// connect only to its own scheme and the analytics service, and it may frame,
// and be framed by, nothing from elsewhere. Shared by the shell, which sends
// the policy with every page, and the packer, which computes the hashes when
// the program is built.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirl {

// The Content-Security-Policy header value for a page whose inline scripts
// have `inline_script_hashes`, with `analytics_host` (scheme, host and
// optional port; empty: no analytics) as the one other place it may connect to.
std::string content_security_policy(std::span<const std::string_view> inline_script_hashes,
                                    std::string_view analytics_host);

// The text of every inline script element (one without a `src` attribute) of
// an HTML document, in document order and as the browser hashes it: the raw
// text up to the closing tag, line breaks normalised to "\n".
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-<base64>'": the policy's name for a script with exactly this text.
std::string script_hash(std::string_view text);

}  // namespace mirl
