/*
 * Wraps the Python test server as a child process. The command line is built from Options, and the
 * first line on the server's standard output, "PORT n", gives the port it actually bound. Received
 * requests are recovered by rereading the JSON-lines log that the server writes into the object's
 * temporary directory. make_test_certificates runs the openssl command three times to make a
 * private authority and a server certificate signed by it.
 */
#include "support/http_server.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>

namespace mirl::test {

namespace {

constexpr const char* kLogName = "requests.jsonl";

// Each Options field becomes flags: --root only when root is non-empty, one --option per default,
// and --tls followed by the certificate and key paths.
std::vector<std::string> server_command(const HttpServer::Options& options, const std::filesystem::path& log) {
  std::vector<std::string> argv = {system_python(), test_source("support/http_server.py").string(), "--port",
                                   std::to_string(options.port), "--log", log.string(), "--mode", options.mode};
  if (!options.root.empty()) argv.insert(argv.end(), {"--root", options.root.string()});
  for (const auto& option : options.defaults) argv.insert(argv.end(), {"--option", option});
  if (options.tls) argv.insert(argv.end(), {"--tls", options.tls->certificate.string(), options.tls->key.string()});
  return argv;
}

// Runs the openssl command with its chatter on standard error kept out of
// the test output, except in the exception when it fails.
void run_openssl(const std::vector<std::string>& arguments) {
  // The arguments reach openssl as the shell's positional parameters ("openssl" is $0), so they
  // are never re-split or quoted; 2>&1 moves standard error into the captured output.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec openssl \"$@\" 2>&1", "openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = run_command(argv);
  // arguments.front() is the openssl subcommand, e.g. "req", which names the step that failed.
  if (result.status != 0) throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.output);
}

// Every field is required: json.at throws when the server logged a request without one of them.
RecordedRequest parse_request(const std::string& line) {
  const auto json = nlohmann::json::parse(line);
  RecordedRequest request;
  request.method = json.at("method").get<std::string>();
  request.path = json.at("path").get<std::string>();
  request.headers = json.at("headers").get<std::map<std::string, std::string>>();
  request.body = json.at("body").get<std::string>();
  return request;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  TestCertificates files{dir / "ca.pem", {dir / "server.pem", dir / "server.key"}};
  const std::string ca_key = (dir / "ca.key").string();
  const std::string request = (dir / "server.csr").string();
  const std::string extensions = (dir / "server.ext").string();
  write_file(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // A self-signed authority with an unencrypted (-nodes) P-256 key, valid for two days, marked as
  // a CA that may sign certificates.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               ca_key, "-out", files.ca.string(), "-days", "2", "-subj", "/CN=Mirl Test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // The server's key and a signing request for it; the certificate itself comes from the next
  // step.
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               files.server.key.string(), "-out", request, "-subj", "/CN=127.0.0.1"});
  // -CAcreateserial creates the authority's serial number file, which does not exist yet on the
  // first signing.
  run_openssl({"x509", "-req", "-in", request, "-CA", files.ca.string(), "-CAkey", ca_key, "-CAcreateserial",
               "-out", files.server.certificate.string(), "-days", "2", "-extfile", extensions});
  return files;
}

HttpServer::HttpServer(int port) : HttpServer([port] {
  Options options;
  options.port = port;
  return options;
}()) {}

// dir_ is declared before process_, so the temporary directory exists before the server is started
// with a log path inside it.
HttpServer::HttpServer(const Options& options)
    : process_(server_command(options, dir_ / kLogName), ChildProcess::Streams::kStdoutCaptured),
      tls_(options.tls.has_value()) {
  const auto line = process_.read_line();
  // rfind(..., 0) == 0 tests for the "PORT " prefix; no line at all (the server ended) or any
  // other first line means it did not start.
  if (!line || line->rfind("PORT ", 0) != 0) {
    throw std::runtime_error("the test HTTP server did not start on port " + std::to_string(options.port));
  }
  // substr(5) skips "PORT ", so "PORT 43121" gives 43121; with a port of 0 in Options, this is how
  // the chosen port becomes known.
  port_ = std::stoi(line->substr(5));
}

std::string HttpServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::vector<RecordedRequest> result;
  std::istringstream log(read_file(dir_ / kLogName));
  std::string line;
  // A line still being written has no line end yet; it is left for later.
  while (std::getline(log, line) && !log.eof()) result.push_back(parse_request(line));
  return result;
}

std::vector<RecordedRequest> HttpServer::wait_for_requests(std::size_t count,
                                                           std::chrono::milliseconds timeout) const {
  std::vector<RecordedRequest> result;
  // Each check rereads and reparses the whole log; result keeps the last read, so after a timeout
  // it holds whatever had arrived by then.
  wait_until([&] { return (result = requests()).size() >= count; }, timeout);
  return result;
}

}  // namespace mirl::test
