#include "support/http_server.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>

namespace mirl::test {

namespace {

constexpr const char* kLogName = "requests.jsonl";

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

HttpServer::HttpServer(int port)
    : process_({system_python(), test_source("support/http_server.py").string(), "--port",
                std::to_string(port), "--log", (dir_ / kLogName).string()},
               /*capture_stdout=*/true) {
  const auto line = process_.read_line();
  if (!line || line->rfind("PORT ", 0) != 0) {
    throw std::runtime_error("the test HTTP server did not start on port " + std::to_string(port));
  }
  port_ = std::stoi(line->substr(5));
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
  wait_until([&] { return (result = requests()).size() >= count; }, timeout);
  return result;
}

}  // namespace mirl::test
