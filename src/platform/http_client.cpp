/*
 * Makes libcurl easy handles limited to HTTP and HTTPS, initialising libcurl once per process.
 */
#include "platform/http_client.h"

namespace mirl::platform {

namespace {

constexpr const char* kWebProtocols = "http,https";

bool initialised() {
  // The static runs curl_global_init once, thread-safely; a failed init is remembered and never
  // retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

CurlHandle new_http_client() {
  if (!initialised()) return nullptr;
  CurlHandle client(curl_easy_init());
  if (!client) return nullptr;
  if (curl_easy_setopt(client.get(), CURLOPT_PROTOCOLS_STR, kWebProtocols) != CURLE_OK ||
      curl_easy_setopt(client.get(), CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols) != CURLE_OK) {
    return nullptr;  // never a client that could go elsewhere
  }
  return client;
}

}  // namespace mirl::platform
