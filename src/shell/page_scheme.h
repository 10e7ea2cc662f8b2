// The "mirl" scheme: pages and their assets come from the stored page table,
// at mirl://localhost/<key>. No other source of local files is offered.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "core/page_assets.h"

namespace mirl::shell {

inline constexpr std::string_view kPageOrigin = "mirl://localhost";

// "mirl://localhost/" followed by the page file.
std::string page_uri(std::string_view page);

// True for an address served by the scheme.
bool is_page_uri(const char* uri);

// True for the address of `page` (a page file), with or without a query or
// fragment.
bool is_page_uri_of(const char* uri, std::string_view page);

// Registers the scheme on `context` as secure (so pages are secure contexts,
// for the clipboard API) and CORS-enabled (so module scripts load with
// crossorigin). Every answer carries the pages' content-security policy, with
// the build's analytics host as the one place a page may connect to besides
// the scheme. `assets` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const PageAssets& assets);

}  // namespace mirl::shell
