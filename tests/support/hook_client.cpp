/*
 * Speaks a newline-delimited JSON protocol over a Unix stream socket. The constructor keeps trying
 * to connect until a deadline. request writes one JSON line, then reads until a whole answer line
 * has arrived. Bytes received past that line stay in pending_ for the next call. eval, windows and
 * loaded are built on request, and wait_loaded polls loaded until every label has appeared.
 */
#include "support/hook_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace mirl::test {

namespace {

int connect_once(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must hold the text and its terminating NUL, so a path of exactly sizeof(sun_path)
  // characters is refused; the memcpy copies size() + 1 bytes, NUL included.
  if (text.size() >= sizeof(address.sun_path)) throw std::runtime_error("hook path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // A failed connect (no socket file yet, or nobody listening) returns -1 instead of throwing so
  // the constructor can retry; the descriptor is closed so each attempt starts with a fresh
  // socket.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace

HookClient::HookClient(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only after a failed attempt, so even a zero timeout makes one attempt;
  // retries come every 20 ms.
  while ((fd_ = connect_once(path)) < 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the test hook does not listen at " + path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HookClient::~HookClient() {
  if (fd_ >= 0) close(fd_);
}

Json HookClient::request(const Json& request, std::chrono::milliseconds timeout) {
  const std::string line = request.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the test hook closed the connection");
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  // An answer may arrive in several pieces, or with the start of a later line behind it; only the
  // text up to the first newline belongs to this request.
  while ((end = pending_.find('\n')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Once the deadline has passed, the remaining time is clamped to 0, so poll returns at once
    // and ready == 0 throws.
    const int ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) throw std::runtime_error("no answer from the test hook to " + request.dump());
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the test hook closed the connection");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  Json answer = Json::parse(pending_.substr(0, end));
  // Removes the answer and its newline, leaving any following bytes for the next request.
  pending_.erase(0, end + 1);
  return answer;
}

Json HookClient::eval(const std::string& window, const std::string& script) {
  Json answer = request({{"op", "eval"}, {"window", window}, {"script", script}});
  // A missing or false "ok" throws with the "error" text, or with the whole answer when that has
  // no "error".
  if (!answer.value("ok", false)) throw std::runtime_error(answer.value("error", answer.dump()));
  return answer["value"];
}

Json HookClient::windows() { return request({{"op", "windows"}}).at("value"); }

std::vector<std::string> HookClient::loaded() {
  return request({{"op", "loaded"}}).at("value").get<std::vector<std::string>>();
}

bool HookClient::wait_loaded(const std::vector<std::string>& labels, std::chrono::milliseconds timeout) {
  // Each check asks the hook afresh for the loaded labels; an empty `labels` is satisfied on the
  // first check.
  return wait_until(
      [&] {
        const auto done = loaded();
        return std::all_of(labels.begin(), labels.end(),
                           [&](const std::string& l) { return std::find(done.begin(), done.end(), l) != done.end(); });
      },
      timeout);
}

}  // namespace mirl::test
