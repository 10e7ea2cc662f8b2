#include "models/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/app_handle.h"
#include "core/log.h"
#include "mirl/build_config.h"
#include "platform/http_client.h"

namespace mirl::download {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// curl hands the body over in pieces of at most this size, so memory use stays
// flat however large the file is.
constexpr long kTransferBufferSize = 262144;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// A transfer slower than this many bytes per second for this many seconds
// has stalled and fails; there is no limit on the time a transfer takes.
struct StallLimit {
  long bytes_per_second = 1;
  long seconds = 60;
};

// Test builds may shorten the wait, so that a stalled server fails a test in
// seconds rather than a minute; other builds read nothing from outside.
StallLimit stall_limit() {
  StallLimit limit;
  if constexpr (build_config::kTestBuild) {
    if (const char* seconds = std::getenv("MIRL_TEST_DOWNLOAD_STALL_SECONDS")) {
      const long value = std::strtol(seconds, nullptr, 10);
      if (value > 0) limit.seconds = value;
    }
  }
  return limit;
}

// "{what} {label}: {why}", the shape of most of the errors here.
std::string failure(std::string_view what, std::string_view label, std::string_view why) {
  std::string text(what);
  return text.append(" ").append(label).append(": ").append(why);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A size in MB with two decimals, as the log and the errors write sizes.
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1000000.0);
  return text;
}

// The reason phrase of an HTTP status, for responses whose status line has
// none (HTTP/2 sends only the number).
std::string_view standard_reason(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// One transfer: the response's status line, the partial file and the
// progress bookkeeping, shared with libcurl's callbacks.
class Transfer {
 public:
  Transfer(AppHandle& app, std::string_view label, std::string_view event, fs::path part, std::uint64_t size_cap)
      : app_(app), label_(label), event_(event), part_(std::move(part)), size_cap_(size_cap) {}
  ~Transfer() { close_file(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void set_handle(CURL* handle) { handle_ = handle; }
  const std::optional<std::string>& error() const { return error_; }
  bool body_started() const { return started_; }
  bool final_headers_received() const { return headers_complete_; }

  // A header line. The status line of each response (redirects and interim
  // answers included) starts afresh; the blank line ends the headers.
  bool on_header(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      parse_status_line(line);
      headers_complete_ = false;
      content_type_.clear();
      return true;
    }
    if (line != "\r\n" && line != "\n") {
      note_content_type(line);
      return true;
    }
    headers_complete_ = true;
    // The body of a successful answer may be empty, so the file is set up
    // here rather than at its first byte. 1xx and 3xx answers are not final;
    // trailers after a chunked body end with a blank line too.
    if (!is_success() || body_started()) return true;
    // A sign-in or error page answered with 200 is not the file: refused
    // before anything is written.
    if (content_type_ == "text/html") {
      error_ = failure("Invalid file for", label_, "the server sent a web page (text/html)");
      return false;
    }
    return start_body();
  }

  // A piece of the final response's body. Bodies of redirects that libcurl
  // follows never arrive here.
  bool on_body(const char* data, std::size_t size) {
    if (!is_success()) {
      error_ = http_error();
      return false;
    }
    if (!body_started() && !start_body()) return false;
    if (!within_limit(size)) return false;
    if (!write_all(data, size)) return false;
    downloaded_ += size;
    maybe_report_progress();
    return true;
  }

  std::string http_error() const {
    std::string status = std::to_string(status_);
    const std::string_view reason = reason_.empty() ? standard_reason(status_) : std::string_view(reason_);
    if (!reason.empty()) status.append(" ").append(reason);
    return "HTTP " + status + " for " + label_;
  }
  bool is_success() const { return status_ >= 200 && status_ <= 299; }
  std::uint64_t downloaded() const { return downloaded_; }
  bool is_final_failure() const { return status_ >= 400 || (status_ > 0 && status_ < 100); }

  // Closes the partial file; false with the error recorded when the close
  // reports a failed write.
  bool finish_file() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) {
      error_ = failure("Write error for", label_, errno_text(errno));
      return false;
    }
    return true;
  }
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void parse_status_line(std::string_view line) {
    // "HTTP/1.1 404 Not Found\r\n" or "HTTP/2 404 \r\n"
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    const auto space = line.find(' ');
    status_ = 0;
    reason_.clear();
    if (space == std::string_view::npos) return;
    std::string_view rest = line.substr(space + 1);
    const auto reason_at = rest.find(' ');
    status_ = std::strtol(std::string(rest.substr(0, reason_at)).c_str(), nullptr, 10);
    if (reason_at != std::string_view::npos) reason_ = std::string(rest.substr(reason_at + 1));
  }

  // The media type of a "Content-Type" header line, lower case, without its
  // parameters.
  void note_content_type(std::string_view line) {
    constexpr std::string_view kName = "content-type:";
    if (line.size() < kName.size()) return;
    for (std::size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return;
    }
    std::string_view value = line.substr(kName.size());
    value = value.substr(0, value.find(';'));
    const auto first = value.find_first_not_of(" \t\r\n");
    const auto last = value.find_last_not_of(" \t\r\n");
    content_type_.clear();
    if (first == std::string_view::npos) return;
    for (const char c : value.substr(first, last - first + 1)) {
      content_type_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }

  bool start_body() {
    started_ = true;
    curl_off_t length = -1;
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total_ = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    log_line("Downloading " + label_ + ": " + megabytes(total_) + " MB");

    // Never resumed: a partial file of an earlier attempt starts over.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = failure("Cannot create", label_, errno_text(errno));
      return false;
    }
    last_report_ = Clock::now();
    return true;
  }

  // A reply is taken up to its declared length, and without one up to the
  // cap: a server that keeps sending must not fill the disk. The piece that
  // would pass the limit is not written.
  bool within_limit(std::size_t size) {
    const std::uint64_t limit = total_ > 0 ? total_ : size_cap_;
    if (downloaded_ + size <= limit) return true;
    error_ = failure("Invalid file for", label_,
                     total_ > 0 ? "the server sent more than the " + megabytes(total_) + " MB it announced"
                                : "the server sent more than " + megabytes(size_cap_) +
                                      " MB, far more than the file can be");
    return false;
  }

  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = failure("Write error for", label_, errno_text(n < 0 ? errno : ENOSPC));
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void maybe_report_progress() {
    const auto now = Clock::now();
    if (now - last_report_ < kProgressInterval) return;
    const double percent =
        total_ > 0 ? std::min(static_cast<double>(downloaded_) / static_cast<double>(total_) * 100.0, 100.0) : 0.0;
    Json progress = {{"downloaded", downloaded_}, {"label", label_}, {"percent", percent}, {"total", total_}};
    app_.emit(event_, progress);  // an undelivered event changes nothing here
    last_report_ = now;
  }

  AppHandle& app_;
  std::string label_;
  std::string event_;
  fs::path part_;
  std::uint64_t size_cap_;
  CURL* handle_ = nullptr;

  long status_ = 0;
  std::string reason_;
  std::string content_type_;
  bool headers_complete_ = false;
  bool started_ = false;

  int fd_ = -1;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  Clock::time_point last_report_;
  std::optional<std::string> error_;
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->on_header(std::string_view(data, size * count)) ? size * count : 0;
}

size_t body_callback(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Any count other than the one given makes libcurl stop the transfer.
  return transfer->on_body(data, size * count) ? size * count : 0;
}

// libcurl itself reads no CA environment variables; honour the ones the curl
// tool honours, in its order, so a private CA can be trusted without code.
void apply_ca_environment(CURL* h) {
  const auto set = [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  if (const char* bundle = set("CURL_CA_BUNDLE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  } else if (const char* dir = set("SSL_CERT_DIR")) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  } else if (const char* file = set("SSL_CERT_FILE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
}

// libcurl's short description, with the detail of its error buffer.
std::string curl_error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view more = detail;
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.remove_suffix(1);
  if (!more.empty() && more != text) text.append(" (").append(more).append(")");
  return text;
}

// The client's defaults everywhere (proxy variables, TLS, connection
// time-out) except the total time-out, which is off: a model takes as long as
// it takes, as long as bytes keep coming.
void configure(CURL* h, const std::string& url, Transfer& transfer, char* error_buffer) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  const StallLimit stall = stall_limit();
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, stall.bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall.seconds);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // signals and threads do not mix
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kTransferBufferSize);
  // A proxy tunnel's "200 Connection established" must not look like the answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, body_callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  apply_ca_environment(h);
}

// Runs the request; the partial file is complete and closed on success.
Expected<void> fetch(const std::string& url, Transfer& transfer, std::string_view label) {
  const platform::CurlHandle curl = platform::new_http_client();
  if (!curl) return fail(failure("Request failed for", label, curl_easy_strerror(CURLE_FAILED_INIT)));
  char error_buffer[CURL_ERROR_SIZE] = {};
  transfer.set_handle(curl.get());
  configure(curl.get(), url, transfer, error_buffer);

  const CURLcode code = curl_easy_perform(curl.get());
  if (transfer.error()) return fail(*transfer.error());
  if (code != CURLE_OK) {
    const std::string detail = curl_error_text(code, error_buffer);
    if (transfer.body_started()) return fail(failure("Read error for", label, detail));
    // The final answer was a failure whose body could not be read.
    if (transfer.final_headers_received() && transfer.is_final_failure()) return fail(transfer.http_error());
    return fail(failure("Request failed for", label, detail));
  }
  if (!transfer.is_success()) return fail(transfer.http_error());
  if (!transfer.finish_file()) return fail(*transfer.error());
  // Without a declared length an empty reply looks complete to the client.
  if (transfer.downloaded() == 0) return fail(failure("Invalid file for", label, "the server sent no data"));
  return {};
}

}  // namespace

fs::path partial_path(const fs::path& dest) {
  fs::path part = dest;
  part.replace_extension("part");
  return part;
}

Expected<void> download_file(AppHandle& app, const std::string& url, const fs::path& dest, std::string_view label,
                             std::string_view event, std::uint64_t size_cap, const FileCheck& check) {
  const fs::path part = partial_path(dest);
  Transfer transfer(app, label, event, part, size_cap);
  auto fetched = fetch(url, transfer, label);
  transfer.close_file();
  std::error_code ignored;
  if (fetched && check) {
    // A reply cut short without a declared length ends like a whole one; only
    // the file itself can tell.
    if (auto problem = check(part)) fetched = fail(failure("Invalid file for", label, *problem));
  }
  if (!fetched) {
    if (transfer.body_started()) fs::remove(part, ignored);
    return fetched;
  }
  std::error_code ec;
  fs::rename(part, dest, ec);
  if (ec) {
    fs::remove(part, ignored);
    return fail(failure("Failed to finalize", label, ec.message()));
  }
  log_line(std::string(label) + " download complete");
  return {};
}

}  // namespace mirl::download
