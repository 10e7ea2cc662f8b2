// Client of the test build's page evaluation hook (the socket named by
// MIRL_TEST_HOOK): runs scripts in a window's page and reads the windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace mirl::test {

class HookClient {
 public:
  // Connects, retrying until the program listens or `timeout` passes
  // (std::runtime_error then).
  explicit HookClient(const std::filesystem::path& path,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~HookClient();
  HookClient(const HookClient&) = delete;
  HookClient& operator=(const HookClient&) = delete;

  // Sends one request and returns the whole answer ({"ok", "value"|"error"}).
  // Transport failures and a silent program throw std::runtime_error.
  Json request(const Json& request, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs `script` as the body of an async function in the window's page and
  // returns what it returns (objects come back without their key order); a
  // failed script throws std::runtime_error with the error text.
  Json eval(const std::string& window, const std::string& script);
  // [{"label", "visible", "x", "y", "width", "height", "focused"}, ...]
  Json windows();
  // Labels of the windows whose page has loaded.
  std::vector<std::string> loaded();
  // Waits until every window in `labels` has loaded its page.
  bool wait_loaded(const std::vector<std::string>& labels,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace mirl::test
