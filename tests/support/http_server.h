// The local HTTP test server (support/http_server.py) as a C++ object: starts
// the Python process, waits until it listens and reads back the requests it
// recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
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

// A certificate chain and its key, PEM files.
struct TlsIdentity {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A private certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made with the openssl command in `dir`.
struct TestCertificates {
  std::filesystem::path ca;  // the authority's certificate, for the client to trust
  TlsIdentity server;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

class HttpServer {
 public:
  struct Options {
    int port = 0;                // 0 picks a free port
    std::string mode = "ok";     // see http_server.py: "ok", "files" or "json"
    std::filesystem::path root;  // the folder served in the "files" mode, the answer of the "json" mode
    // Defaults of the "files" mode's query options, e.g. "slow_ms=300".
    std::vector<std::string> defaults;
    std::optional<TlsIdentity> tls;  // HTTPS when set

    // The "files" mode over `root`.
    static Options serving(std::filesystem::path root, int port = 0) {
      Options options;
      options.port = port;
      options.mode = "files";
      options.root = std::move(root);
      return options;
    }
  };

  // Listens on 127.0.0.1:`port`, or on a free port when `port` is 0. Throws
  // std::runtime_error when the server does not come up (e.g. port taken).
  explicit HttpServer(int port = 0);
  explicit HttpServer(const Options& options);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://" with TLS), without a trailing slash.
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
  bool tls_ = false;
};

}  // namespace mirl::test
