// The blocking HTTP client (libcurl) of the model downloads and the usage
// analytics.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace mirl::platform {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

// A new client that speaks HTTP and HTTPS only, its redirects included: an
// answer that redirects elsewhere (ftp://, file://, …) fails the request
// rather than reaching past the web. Null when libcurl cannot be initialised
// or the client cannot be made. libcurl is initialised once per process and
// never torn down: threads may still be inside it while the process exits.
CurlHandle new_http_client();

}  // namespace mirl::platform
