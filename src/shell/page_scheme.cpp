/*
 * Serves the "mirl" scheme from the page table. WebKit calls serve for each request: it checks the
 * address against the origin, looks the path up with serve_page, and answers with the page's
 * bytes, its content type and a content-security policy, or fails the request. page_uri builds the
 * addresses that windows load, and is_page_uri and is_page_uri_of test addresses against that
 * form. register_page_scheme installs serve on a web context, with the assets as its data, so
 * every request reads them.
 */
#include "shell/page_scheme.h"

#include <gio/gio.h>

#include <cstdint>
#include <vector>

#include "core/page_policy.h"
#include "mirl/build_config.h"
#include "shell/gobject_ptr.h"

namespace mirl::shell {

namespace {

constexpr const char* kScheme = "mirl";

// Every failure is reported as G_IO_ERROR_NOT_FOUND carrying the message. Each request is finished
// exactly once, either here or with a response at the end of serve.
void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const PageAssets*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_page_uri(uri)) {
    fail_request(request, std::string("no page at ") + uri);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is looked up as the empty string, leaving serve_page to decide whether anything
  // matches it.
  auto page = serve_page(assets, path != nullptr ? path : "");
  if (!page) {
    fail_request(request, std::string("no page at ") + uri);
    return;
  }
  // The page's bytes move to the heap, and the GBytes frees them through the lambda when its last
  // reference goes, so the body is never copied.
  auto* bytes = new std::vector<std::uint8_t>(std::move(page->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
                                            bytes);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  const auto length = static_cast<gint64>(g_bytes_get_size(body));
  // The memory stream holds its own reference to the bytes, so dropping this one keeps them alive
  // until the stream is gone. The length is read before this unref.
  g_bytes_unref(body);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
  // Without explicit headers a page's fetch() would see no Content-Type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", page->content_type.c_str());
  // The policy is built per request from the hashes of this page key's inline scripts, so each
  // page allows only its own inline scripts.
  const std::string policy =
      content_security_policy(inline_script_hashes(assets, page->key), build_config::kAnalyticsHost);
  soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string page_uri(std::string_view page) {
  std::string uri(kPageOrigin);
  uri += '/';
  uri += page;
  return uri;
}

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text.size() > kPageOrigin.size() && text.substr(0, kPageOrigin.size()) == kPageOrigin &&
         text[kPageOrigin.size()] == '/';
}

bool is_page_uri_of(const char* uri, std::string_view page) {
  if (uri == nullptr) return false;
  const std::string own = page_uri(page);
  const std::string_view text(uri);
  if (!text.starts_with(own)) return false;
  return text.size() == own.size() || text[own.size()] == '?' || text[own.size()] == '#';
}

void register_page_scheme(WebKitWebContext* context, const PageAssets& assets) {
  // The const_cast only fits the C callback's gpointer, since serve reads the assets as const. No
  // destroy notify is given, so ownership stays with the caller.
  webkit_web_context_register_uri_scheme(context, kScheme, serve, const_cast<PageAssets*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace mirl::shell
