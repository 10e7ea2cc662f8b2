// The local HTTP test server (support/http_server.py) as a C++ object: starts
// the Python process, waits until it listens and reads back the requests it
// recorded.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace mirl::test {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpServer {
 public:
  // Listens on 127.0.0.1:`port`, or on a free port when `port` is 0. Throws
  // std::runtime_error when the server does not come up (e.g. port taken).
  explicit HttpServer(int port = 0);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived and returns all of
  // them; fewer when `timeout` passes first.
  std::vector<RecordedRequest> wait_for_requests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;  // holds the request log
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace mirl::test
