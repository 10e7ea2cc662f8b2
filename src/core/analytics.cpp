#include "core/analytics.h"

#include <curl/curl.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "core/siphash.h"
#include "core/support_dir.h"
#include "core/text.h"
#include "mirl/build_config.h"
#include "platform/http_client.h"
#include "platform/small_file.h"

namespace mirl::analytics {

std::atomic<bool> ENABLED{true};

namespace {

namespace fs = std::filesystem;

constexpr long kRequestTimeoutMs = 5000;

// --- Random ids --------------------------------------------------------------

std::array<std::uint64_t, 2> fresh_keys() {
  std::array<std::uint64_t, 2> keys{};
  auto* out = reinterpret_cast<unsigned char*>(keys.data());
  std::size_t filled = 0;
  while (filled < sizeof keys) {
    const ssize_t n = getrandom(out + filled, sizeof keys - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // Kernels without getrandom(2): the library's own source still reads
      // the system's entropy.
      std::random_device device;
      for (auto& key : keys) key = (std::uint64_t{device()} << 32) | device();
      break;
    }
  }
  return keys;
}

// Nanoseconds since the Unix epoch as the 16 little-endian bytes of an
// unsigned 128-bit integer; all zero before the epoch. The clock's count fits
// in 64 bits, so the upper half is always zero.
std::array<unsigned char, 16> now_as_bytes() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto ns = since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(ns >> (8 * i));
  return bytes;
}

// --- The identity file -------------------------------------------------------

// Far above any id, generated (37 characters) or written by hand.
constexpr std::size_t kMaxIdFileSize = 4096;

// Only a regular file is read, without blocking and under a size cap: the id
// is read on the thread of the first event, the main thread at start.
std::optional<std::string> read_stored_id(const fs::path& file) {
  auto content = platform::read_small_file(file, kMaxIdFileSize);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  const std::string_view id = text::trim(*content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string hex16(std::uint64_t value) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
  return digits;
}

std::string load_or_make_id() {
  const fs::path file = models::support_dir() / ".analytics_id";
  if (auto stored = read_stored_id(file)) return *stored;

  const std::uint64_t high = random_u64();
  const std::uint64_t low = random_u64();
  std::string id = "mirl-" + hex16(high) + hex16(low);
  // A failed write only means a new id at the next start. Whatever else sits
  // at the name (a FIFO, a device, a folder) is neither written nor waited on.
  (void)platform::write_small_file(file, id);
  return id;
}

// --- Sending -----------------------------------------------------------------

size_t discard_response(char*, size_t size, size_t count, void*) { return size * count; }

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Blocking POST of a JSON body; the outcome, whatever it is, is dropped.
void post_json(const std::string& url, const std::string& body) {
  // When libcurl cannot be initialised, no event is sent.
  const platform::CurlHandle curl = platform::new_http_client();
  std::unique_ptr<curl_slist, CurlListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!curl || !headers) return;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // libcurl's signal-based name-lookup time-out is unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_response);
  curl_easy_perform(h);
}

void send_event(const std::string& body) {
  post_json(std::string(build_config::kAnalyticsHost) + "/capture", body);
}

void start_sender(std::string body) {
  try {
    std::thread(send_event, std::move(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

std::uint64_t random_u64() {
  thread_local std::array<std::uint64_t, 2> keys = fresh_keys();
  const auto input = now_as_bytes();
  const std::uint64_t value = siphash13(keys[0], keys[1], input.data(), input.size());
  keys[0] += 1;  // unsigned: wraps
  return value;
}

std::string distinct_id() {
  static const std::string id = load_or_make_id();
  return id;
}

std::string event_body(std::string_view api_key, std::string_view distinct_id,
                       std::string_view event, const std::optional<nlohmann::json>& properties) {
  // nlohmann::json keeps object members sorted by key, so the members come out
  // as api_key, distinct_id, event, properties.
  const nlohmann::json body = {
      {"api_key", api_key},
      {"distinct_id", distinct_id},
      {"event", event},
      {"properties", properties.value_or(nlohmann::json::object())},
  };
  // Replacing invalid UTF-8 keeps a stray byte in a property from throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void track(std::string_view event, std::optional<nlohmann::json> properties) {
  if (!ENABLED.load()) return;
  std::string body = event_body(build_config::kAnalyticsKey, distinct_id(), event, properties);
  if (build_config::kAnalyticsHost.empty()) return;  // a build without an analytics service
  start_sender(std::move(body));
}

}  // namespace mirl::analytics
