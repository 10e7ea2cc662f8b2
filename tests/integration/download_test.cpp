// The file downloader and the two model downloads against a real local HTTP
// (and HTTPS) server.
#include "models/download.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "mirl/build_config.h"
#include "models/file_check.h"
#include "models/model_download.h"
#include "models/models.h"
#include "models/onboarding.h"
#include "models/summary_download.h"
#include "support/fake_app.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using test::HttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// Fills the string from a Mersenne Twister seeded with `seed`, keeping the low byte of each 32-bit
// draw. The same size and seed always give the same bytes, so a test can rebuild or compare a body
// without storing it.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// Records when each event arrives and what the destination held then.
class WatchingApp : public FakeApp {
 public:
  // With an empty path no destination snapshots are taken and `dest_seen` stays empty. Otherwise
  // `times` and `dest_seen` grow in step with the events, so index i of each describes event i.
  explicit WatchingApp(fs::path dest = {}) : dest_(std::move(dest)) {}
  bool emit(std::string_view event, const Json& payload) override {
    times.push_back(Clock::now());
    if (!dest_.empty()) dest_seen.push_back(fs::exists(dest_) ? test::read_file(dest_) : "<none>");
    return FakeApp::emit(event, payload);
  }
  std::vector<Clock::time_point> times;
  std::vector<std::string> dest_seen;

 private:
  fs::path dest_;
};

// What one download call left behind: its result, the events `app` held afterwards, and everything
// written to stderr during the call.
struct Outcome {
  Expected<void> result;
  std::vector<FakeApp::Event> events;
  std::string log;
};

// Far above every file the tests serve, unless a test is about the cap.
constexpr std::uint64_t kGenerousCap = 1ull << 30;

// Runs `download_file` with the label "model" and the progress event "download-progress", so every
// expected error and log line below says "for model". The default check is an empty `FileCheck`,
// and the default cap is `kGenerousCap`.
Outcome download(WatchingApp& app, const std::string& url, const fs::path& dest,
                 const download::FileCheck& check = {}, std::uint64_t size_cap = kGenerousCap) {
  testing::internal::CaptureStderr();
  auto result = download::download_file(app, url, dest, "model", "download-progress", size_cap, check);
  // Members of a braced initializer are evaluated left to right. The result is moved in before the
  // events are snapshotted and stderr capture is ended, and the download has already finished by
  // then.
  return {std::move(result), app.snapshot(), testing::internal::GetCapturedStderr()};
}

// The fixture models as bytes, written once per test process.
const std::string& whisper_fixture() {
  // A function-local static is initialized once, even with several threads, so the fixture is
  // generated only on first use. The returned bytes outlive the temporary folder they were written
  // in.
  static const std::string bytes = [] {
    test::TempDir dir;
    fixtures::write_whisper_model(dir / "model.bin");
    return test::read_file(dir / "model.bin");
  }();
  return bytes;
}
// Same as `whisper_fixture`, for the GGUF summary model.
const std::string& llama_fixture() {
  static const std::string bytes = [] {
    test::TempDir dir;
    fixtures::write_llama_model(dir / "model.gguf");
    return test::read_file(dir / "model.gguf");
  }();
  return bytes;
}

// Lists the keys in the order `items()` yields them. The progress test compares that order with an
// exact sequence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

// A port on which nothing listens (bound once, then released).
int closed_port() {
  // The address is value-initialized, so `sin_port` is 0 and the kernel picks a free loopback
  // port. `getsockname` reads that port back, and after `close` nothing listens on it. Nothing
  // stops another process from taking the port later.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // Converts the port from network to host byte order for use in a URL.
  return ntohs(address.sin_port);
}

// Member initializers run in declaration order. `root_` must come before `server_`, which serves
// its path, and `out_` must come before `dest_` and `part_`, which are built from it. Every test
// gets its own served folder and output folder.
class DownloadFile : public ::testing::Test {
 protected:
  // The trust of the test below comes from the environment alone.
  test::ScopedEnv ca_bundle_{"CURL_CA_BUNDLE", std::nullopt};
  // All three are unset for the test's lifetime, so the HTTPS test below starts with no trust
  // configured.
  test::ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
  test::ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
  test::TempDir root_;
  test::TempDir out_;
  // Every request goes to this server, which serves the files under `root_`. Query options such as
  // `slow_ms`, `length`, `drop` and `redirect` shape its reply.
  HttpServer server_{HttpServer::Options::serving(root_.path())};
  fs::path dest_ = out_ / "ggml-large-v3-turbo.bin";
  fs::path part_ = out_ / "ggml-large-v3-turbo.part";

  // The seed is the size, so two files of equal size served in one test get identical bytes. The
  // body is returned so the test can compare it with the destination.
  std::string serve(const std::string& name, std::size_t size) {
    const std::string body = random_bytes(size, static_cast<unsigned>(size));
    test::write_file(root_ / name, body);
    return body;
  }
};

// Only the last extension becomes ".part". For the encoder archive, ".zip" is replaced and
// ".mlmodelc" stays in the name.
TEST(PartialPath, ReplacesTheLastExtension) {
  EXPECT_EQ(download::partial_path("/s/ggml-large-v3-turbo.bin"), "/s/ggml-large-v3-turbo.part");
  EXPECT_EQ(download::partial_path("/s/ggml-large-v3-turbo-encoder.mlmodelc.zip"),
            "/s/ggml-large-v3-turbo-encoder.mlmodelc.part");
  EXPECT_EQ(download::partial_path("/s/Llama-3.2-1B-Instruct-Q4_K_M.gguf"), "/s/Llama-3.2-1B-Instruct-Q4_K_M.part");
}

// The stale partial file is 1.5 MB against a 1 MB body. An exact match proves the downloader
// truncates it rather than writing over its start. The log shows decimal megabytes: 1,000,000
// bytes print as "1.00 MB".
TEST_F(DownloadFile, FetchesExactBytesOverAStalePartialAndAnOldFile) {
  const std::string body = serve("model.bin", 1000000);
  test::write_file(dest_, "old model");
  test::write_file(part_, std::string(1500000, 'p'));  // longer than the body: must be truncated
  WatchingApp app;

  const auto out = download(app, server_.url() + "/model.bin", dest_);

  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(test::read_file(dest_), body);
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_EQ(out.log, "Downloading model: 1.00 MB\nmodel download complete\n");
  // A plain GET with nothing of the program's own in it.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/model.bin");
  // Header names are compared in the lower case the test server reports. Any extra header, such as
  // a user agent or a range, fails here, and its value is printed with the failure.
  for (const auto& [name, value] : requests[0].headers) EXPECT_THAT(name, ::testing::AnyOf("host", "accept")) << value;
}

// 20,000 bytes arrive with no slowing, so the transfer ends before a progress report is due and no
// event is emitted at all.
TEST_F(DownloadFile, ASmallQuickBodyReportsNoProgress) {
  const std::string body = serve("small.bin", 20000);
  WatchingApp app;
  const auto out = download(app, server_.url() + "/small.bin", dest_);
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(test::read_file(dest_), body);
  EXPECT_TRUE(out.events.empty());
}

// `slow_ms=700` stretches 2 MB over about 0.7 s, which makes several progress events certain.
// `WatchingApp` gets the destination so each event records what the destination held when it was
// sent.
TEST_F(DownloadFile, ReportsProgressAtMostEveryTenthOfASecondAndKeepsTheOldFileMeanwhile) {
  const std::string body = serve("model.bin", 2000000);
  test::write_file(dest_, "old model");
  WatchingApp app(dest_);

  const auto out = download(app, server_.url() + "/model.bin?slow_ms=700", dest_);

  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(test::read_file(dest_), body);
  ASSERT_GE(out.events.size(), 2u);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < out.events.size(); ++i) {
    const auto& [name, payload] = out.events[i];
    EXPECT_EQ(name, "download-progress");
    EXPECT_THAT(keys(payload), ElementsAre("downloaded", "label", "percent", "total"));
    const auto downloaded = payload.at("downloaded").get<std::uint64_t>();
    // `downloaded` must strictly grow, so no event repeats an earlier byte count.
    EXPECT_GT(downloaded, last);
    last = downloaded;
    EXPECT_EQ(payload.at("label"), "model");
    EXPECT_EQ(payload.at("total").get<std::uint64_t>(), body.size());
    // Percent is `downloaded` / total × 100. For example, 500,000 of 2,000,000 bytes gives 25.0.
    EXPECT_DOUBLE_EQ(payload.at("percent").get<double>(), static_cast<double>(downloaded) / 2000000.0 * 100.0);
    EXPECT_EQ(app.dest_seen[i], "old model") << "the destination changed before the download completed";
    if (i > 0) {
      // 90 ms rather than 100 ms leaves 10 ms of slack for timer granularity between events.
      EXPECT_GE(app.times[i] - app.times[i - 1], std::chrono::milliseconds(90));
    }
  }
}

// With `length=none` the server sends no Content-Length. The log then announces 0.00 MB, and every
// event reports total 0 and percent 0 instead of dividing by zero.
TEST_F(DownloadFile, WithoutContentLengthReportsZeroTotalAndCompletes) {
  const std::string body = serve("model.bin", 600000);
  WatchingApp app;

  const auto out = download(app, server_.url() + "/model.bin?length=none&slow_ms=500", dest_);

  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(test::read_file(dest_), body);
  EXPECT_THAT(out.log, StartsWith("Downloading model: 0.00 MB\n"));
  ASSERT_FALSE(out.events.empty());
  for (const auto& event : out.events) {
    EXPECT_EQ(event.payload.at("total").get<std::uint64_t>(), 0u);
    EXPECT_EQ(event.payload.at("percent").get<double>(), 0.0);
  }
}

// libcurl reads exactly the announced length and drops the excess, so the
// percentage can reach 100 but never pass it.
TEST_F(DownloadFile, ABodyLongerThanAnnouncedNeverPassesHundredPercent) {
  const std::string body = serve("model.bin", 400000);
  WatchingApp app;

  // `extra=400000` makes the server send 400,000 bytes beyond the announced 400,000. The
  // destination still equals the body alone.
  const auto out = download(app, server_.url() + "/model.bin?extra=400000&slow_ms=500", dest_);

  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(test::read_file(dest_), body);
  ASSERT_FALSE(out.events.empty());
  for (const auto& event : out.events) EXPECT_LE(event.payload.at("percent").get<double>(), 100.0);
}

// A server that goes on sending after the file: the reply is taken up to its
// declared length, and without one it fails as soon as it passes the cap,
// before the disk fills. The partial file goes as for any failed download.
TEST_F(DownloadFile, AReplyIsTakenUpToItsLengthAndWithoutOneUpToTheCap) {
  // The cap of 600,000 bytes prints as 0.60 MB in the error text.
  constexpr std::uint64_t kCap = 600000;
  const std::string body = serve("model.bin", 300000);
  const std::string at_cap = serve("at_cap.bin", kCap);
  const std::string over = "Invalid file for model: the server sent more than 0.60 MB, far more than the file can be";
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> error;  // none: the download completes
    // Points at the body the destination must equal once the download completes. It is null in the
    // cases that expect an error.
    const std::string* completed;
  } cases[] = {
      {"a declared length, then endless bytes", "/model.bin?endless=1", std::nullopt, &body},
      {"no length, endless bytes after the file", "/model.bin?length=none&endless=1", over, nullptr},
      {"chunked, endless bytes after the file", "/model.bin?length=chunked&endless=1", over, nullptr},
      {"no length, exactly as large as the cap", "/at_cap.bin?length=none", std::nullopt, &at_cap},
      {"no length, one slice past the cap", "/at_cap.bin?length=none&extra=1", over, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same old destination, so a refused reply can be shown to leave it
    // untouched.
    test::write_file(dest_, "old model");
    WatchingApp app;

    const auto out = download(app, server_.url() + c.path, dest_, {}, kCap);

    if (c.error) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error(), *c.error);
      EXPECT_EQ(test::read_file(dest_), "old model");
    } else {
      ASSERT_TRUE(out.result) << out.result.error();
      // `EXPECT_TRUE` on `==` keeps a failure from printing hundreds of kilobytes of body.
      EXPECT_TRUE(test::read_file(dest_) == *c.completed);
    }
    EXPECT_FALSE(fs::exists(part_));
    // No progress event may report more bytes than the cap, even in the cases that fail for
    // passing it.
    for (const auto& event : out.events) EXPECT_LE(event.payload.at("downloaded").get<std::uint64_t>(), kCap);
  }
}

// The test server answers the first request with a redirect to the real file. The second recorded
// request shows that the redirect was followed.
TEST_F(DownloadFile, FollowsRedirects) {
  const std::string body = serve("files/real.bin", 300000);
  WatchingApp app;

  const auto out = download(app, server_.url() + "/model.bin?redirect=/files/real.bin", dest_);

  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(test::read_file(dest_), body);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/files/real.bin");
}

// Every failure leaves the destination as it was. Failures before the body
// (request, status) do not touch the partial file either; later ones delete it.
TEST_F(DownloadFile, FailuresKeepTheDestination) {
  serve("model.bin", 400000);
  struct Case {
    std::string what;
    std::string url;
    fs::path dest;
    testing::Matcher<std::string> error;
    bool partial_kept;
  };
  // A directory with contents sits where the destination file belongs, so the final rename cannot
  // replace it. The last assertion checks that its contents survive.
  const fs::path folder_as_dest = out_ / "taken" / "ggml-large-v3-turbo.bin";
  fs::create_directories(folder_as_dest / "inside");
  const Case cases[] = {
      {"missing file", server_.url() + "/nothing.bin", dest_, "HTTP 404 Not Found for model", true},
      {"server error", server_.url() + "/model.bin?status=503", dest_, "HTTP 503 Service Unavailable for model",
       true},
      {"redirect to a missing file", server_.url() + "/model.bin?redirect=/gone.bin", dest_,
       "HTTP 404 Not Found for model", true},
      // Only the web: a redirect elsewhere is not followed (it would meet the closed port).
      {"redirect to FTP", server_.url() + "/model.bin?redirect=ftp://127.0.0.1:" + std::to_string(closed_port()) +
           "/model.bin", dest_, StartsWith("Request failed for model: Unsupported protocol"), true},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port()) + "/model.bin", dest_,
       StartsWith("Request failed for model: Couldn't connect to server"), true},
      {"connection dropped halfway", server_.url() + "/model.bin?drop=200000", dest_,
       StartsWith("Read error for model: Transferred a partial file"), false},
      {"folder of the file missing", server_.url() + "/model.bin", out_ / "absent" / "ggml-large-v3-turbo.bin",
       "Cannot create model: No such file or directory", false},
      {"a folder in the way", server_.url() + "/model.bin", folder_as_dest,
       StartsWith("Failed to finalize model: "), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The partial path is derived the same way the downloader derives it, so each case checks the
    // file the downloader would use.
    const fs::path part = download::partial_path(c.dest);
    // When the destination's folder does not exist, no old file or stale partial can be prepared,
    // and that case only checks the error and that no partial exists.
    if (fs::exists(c.dest.parent_path())) {
      // For the folder-in-the-way case `c.dest` already exists as a directory, so no old file is
      // written over it.
      if (!fs::exists(c.dest)) test::write_file(c.dest, "old model");
      test::write_file(part, "stale");
    }
    WatchingApp app;

    const auto out = download(app, c.url, c.dest);

    ASSERT_FALSE(out.result);
    EXPECT_THAT(out.result.error(), c.error);
    // Skips the two cases where the destination is missing or is a directory.
    if (fs::is_regular_file(c.dest)) {
      EXPECT_EQ(test::read_file(c.dest), "old model");
    }
    if (c.partial_kept) {
      EXPECT_EQ(test::read_file(part), "stale");
    } else {
      EXPECT_FALSE(fs::exists(part));
    }
    // Removes the partial file so the next case starts from its own setup.
    fs::remove(part);
  }
  EXPECT_TRUE(fs::exists(folder_as_dest / "inside"));
}

// A reply that ends early without a declared length (HTTP/1.0, or a server
// that closes the connection), an empty one, or a web page answered with 200
// looks like a finished transfer to the client. None of them may take the
// model's place; the old file stays, the partial file goes.
TEST_F(DownloadFile, RepliesThatAreNotAWholeModelNeverTakeItsPlace) {
  const std::string& model = whisper_fixture();
  // Half the fixture's size, used in `drop=` to cut the reply off in the middle of the model.
  const std::string half = std::to_string(model.size() / 2);
  test::write_file(root_ / "model.bin", model);
  test::write_file(root_ / "summary.gguf", llama_fixture());
  test::write_file(root_ / "empty.bin", "");
  test::write_file(root_ / "signin.html", "<!doctype html><title>Sign in</title><form>…</form>");
  test::write_file(root_ / "noise.bin", random_bytes(300000, 7));
  // The checks are built from the model validators, so a reply that completes at the HTTP level is
  // still judged on its content.
  const download::FileCheck ggml = models::whisper_model_problem;
  const download::FileCheck gguf = models::gguf_problem;
  const download::FileCheck zip = models::zip_problem;
  struct Case {
    std::string what;
    std::string query;
    download::FileCheck check;
    testing::Matcher<std::string> error;
    // True only where a web-page Content-Type rejects the reply before any byte is written.
    bool partial_kept;  // nothing was written: an earlier partial file is not touched
  };
  const std::string ends_inside_a_tensor = "Invalid file for model: it ends inside tensor '";
  const Case cases[] = {
      {"closed halfway without a length", "/model.bin?length=none&drop=" + half, ggml,
       StartsWith(ends_inside_a_tensor), false},
      {"HTTP/1.0, closed halfway without a length", "/model.bin?http=1.0&length=none&drop=" + half, ggml,
       StartsWith(ends_inside_a_tensor), false},
      {"HTTP/1.0, shorter than its length", "/model.bin?http=1.0&drop=" + half, ggml,
       StartsWith("Read error for model: Transferred a partial file"), false},
      {"Content-Length: 0", "/empty.bin", ggml, "Invalid file for model: the server sent no data", false},
      {"empty without a length", "/empty.bin?length=none", {}, "Invalid file for model: the server sent no data",
       false},
      {"a sign-in page with 200", "/signin.html?type=text/html", ggml,
       "Invalid file for model: the server sent a web page (text/html)", true},
      {"a web page, whatever it holds", "/model.bin?type=Text/HTML;%20charset=utf-8", {},
       "Invalid file for model: the server sent a web page (text/html)", true},
      {"no ggml magic", "/noise.bin", ggml, "Invalid file for model: it is not a ggml model (no ggml magic)", false},
      {"a GGUF file closed halfway", "/summary.gguf?length=none&drop=" + std::to_string(llama_fixture().size() / 2),
       gguf, StartsWith(ends_inside_a_tensor), false},
      {"ggml where GGUF belongs", "/model.bin", gguf, "Invalid file for model: it is not a GGUF file", false},
      {"a model where the archive belongs", "/model.bin", zip, "Invalid file for model: it is not a ZIP archive",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an old destination and a stale partial file, so it can tell which
    // failures touch the partial file.
    test::write_file(dest_, "old model");
    test::write_file(part_, "stale");
    WatchingApp app;

    const auto out = download(app, server_.url() + c.query, dest_, c.check);

    ASSERT_FALSE(out.result);
    EXPECT_THAT(out.result.error(), c.error);
    EXPECT_EQ(test::read_file(dest_), "old model");
    if (c.partial_kept) {
      EXPECT_EQ(test::read_file(part_), "stale");
    } else {
      EXPECT_FALSE(fs::exists(part_));
    }
  }
}

// A whole model must pass its check even when delivered over HTTP/1.0 with no length, where the
// client cannot tell a complete reply from one cut short.
TEST_F(DownloadFile, WholeModelsPassTheirChecks) {
  test::write_file(root_ / "model.bin", whisper_fixture());
  test::write_file(root_ / "summary.gguf", llama_fixture());
  const struct {
    std::string query;
    download::FileCheck check;
    const std::string& body;
  } cases[] = {
      {"/model.bin", models::whisper_model_problem, whisper_fixture()},
      {"/model.bin?http=1.0&length=none", models::whisper_model_problem, whisper_fixture()},
      {"/summary.gguf?length=none", models::gguf_problem, llama_fixture()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    WatchingApp app;
    const auto out = download(app, server_.url() + c.query, dest_, c.check);
    ASSERT_TRUE(out.result) << out.result.error();
    EXPECT_TRUE(test::read_file(dest_) == c.body);
  }
}

// A server that keeps the connection open but stops sending: after the
// headers and a little of the body, or before it answers at all. The test
// build shortens the 60 s that a transfer may stand still to 2 s.
TEST_F(DownloadFile, AStalledTransferFailsLikeADroppedOne) {
  // The variable shortens the allowed standstill to 2 s for this test only, and the text asserted
  // below comes from libcurl's low-speed limit.
  test::ScopedEnv stall("MIRL_TEST_DOWNLOAD_STALL_SECONDS", "2");
  serve("model.bin", 400000);
  const struct {
    std::string query;
    std::string error;
    bool partial_kept;
  } cases[] = {
      {"/model.bin?stall=1000", "Read error for model: Timeout was reached", false},
      {"/model.bin?silent=1", "Request failed for model: Timeout was reached", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    test::write_file(dest_, "old model");
    test::write_file(part_, "stale");
    WatchingApp app;

    const auto out = download(app, server_.url() + c.query, dest_);

    ASSERT_FALSE(out.result);
    EXPECT_THAT(out.result.error(), StartsWith(c.error));
    EXPECT_THAT(out.result.error(), HasSubstr("Less than 1 bytes/sec transferred the last 2 seconds"));
    EXPECT_EQ(fs::exists(part_), c.partial_kept);
    EXPECT_EQ(test::read_file(dest_), "old model");
  }
}

// Lowers this process's file-size limit, so writes past it fail with EFBIG
// the way they would on a full disk.
class ScopedFileSizeLimit {
 public:
  // SIGXFSZ is ignored first: its default action ends the process, and only with it ignored does a
  // write past the limit return EFBIG. Only the soft limit is lowered, so the destructor can raise
  // it back.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~ScopedFileSizeLimit() {
    // The limit is restored before the old handler, so the default SIGXFSZ action never applies
    // while the lowered limit is in force.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  // Copies are deleted so the limit and handler are restored exactly once.
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  // The limits and signal handler in force before construction, restored by the destructor.
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

// Writing stops at 100,000 of the 400,000 bytes. The error text is the system message for EFBIG.
TEST_F(DownloadFile, AWriteFailureDeletesThePartialFile) {
  serve("model.bin", 400000);
  test::write_file(dest_, "old model");
  WatchingApp app;

  // The limit lasts only for the download, so the assertions and the fixture's cleanup run without
  // it.
  const auto out = [&] {
    ScopedFileSizeLimit limit(100000);
    return download(app, server_.url() + "/model.bin", dest_);
  }();

  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), "Write error for model: File too large");
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_EQ(test::read_file(dest_), "old model");
}

// The fixture has unset all three trust variables. The first attempt must therefore fail on the
// certificate and leave no destination behind.
TEST_F(DownloadFile, HttpsTrustsOnlyWhatTheEnvironmentNames) {
  test::TempDir pki;
  const auto certificates = test::make_test_certificates(pki.path());
  test::write_file(root_ / "model.bin", "over tls");
  auto options = HttpServer::Options::serving(root_.path());
  options.tls = certificates.server;
  HttpServer tls_server(options);
  const std::string url = tls_server.url() + "/model.bin";
  WatchingApp app;

  const auto untrusted = download(app, url, dest_);
  ASSERT_FALSE(untrusted.result);
  EXPECT_THAT(untrusted.result.error(), StartsWith("Request failed for model: "));
  EXPECT_THAT(untrusted.result.error(), HasSubstr("certificate"));
  EXPECT_FALSE(fs::exists(dest_));

  // Each `ScopedEnv` is undone at the end of its iteration, so each variable is shown to give
  // trust on its own. The destination is removed so the next iteration must fetch it again.
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    SCOPED_TRACE(variable);
    test::ScopedEnv trust(variable, certificates.ca.string());
    const auto trusted = download(app, url, dest_);
    ASSERT_TRUE(trusted.result) << trusted.result.error();
    EXPECT_EQ(test::read_file(dest_), "over tls");
    fs::remove(dest_);
  }
}

// --- The model downloads on the build's model host -------------------------

// The test build's model host is this machine; its port is fixed at build time.
std::optional<int> model_host_port() {
  const std::string_view host = build_config::kModelHost;
  const std::string_view local = "http://127.0.0.1:";
  if (host.rfind(local, 0) != 0) return std::nullopt;
  return std::stoi(std::string(host.substr(local.size())));
}

// Meant for `SetUp`: skipping there means the test body never runs.
#define REQUIRE_LOCAL_MODEL_HOST()                                                   \
  if (!model_host_port()) GTEST_SKIP() << "the model host of this build is not local"

// The path under the model host where the app fetches the speech model. The tests write the
// fixture under `root_` at this same relative path.
constexpr const char* kModelPath = "ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
constexpr const char* kSummaryPath =
    "bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf";

class ModelDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_LOCAL_MODEL_HOST();
    // The support folder is where the app places its model files and partial files.
    fs::create_directories(home_.support_dir());
  }
  void TearDown() override {
    // The threads are detached: let them end before the home goes away.
    EXPECT_TRUE(test::wait_until([] { return !models::DOWNLOADING && !summarizer::DOWNLOADING; }));
  }

  // The model host, serving its files slowly enough for progress events and
  // for a second start to find the first still running.
  HttpServer start_host() {
    // The server binds the build's fixed port, so the app's own model URLs reach it. `defaults`
    // adds `slow_ms=400` to every request.
    auto options = HttpServer::Options::serving(root_.path(), *model_host_port());
    options.defaults = {"slow_ms=400"};
    return HttpServer(options);
  }

  test::ScopedHome home_;
  test::TempDir root_;
  // Shared ownership lets the download threads started with `app_` keep using it.
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

// Progress events depend on timing, so they are removed before the remaining event sequence is
// compared exactly.
std::vector<std::string> names_without_progress(FakeApp& app) {
  auto names = app.event_names();
  names.erase(std::remove(names.begin(), names.end(), "download-progress"), names.end());
  return names;
}

TEST_F(ModelDownloads, AFreshRunFetchesTheModelFileOnceForTwoStarts) {
  const std::string& model = whisper_fixture();
  test::write_file(root_ / kModelPath, model);
  auto host = start_host();

  // The second start finds the first still running and does nothing. This shows as a single
  // request and a single `download-started`.
  models::spawn_model_download(app_);
  models::spawn_model_download(app_);
  ASSERT_TRUE(app_->wait_for_event("download-complete"));
  ASSERT_TRUE(test::wait_until([] { return !models::DOWNLOADING; }));

  EXPECT_THAT(names_without_progress(*app_), ElementsAre("download-started", "download-step", "download-complete"));
  const auto events = app_->snapshot();
  // `events[1]` is the `download-step` event, which names the file kind, while `download-started`
  // carries a null payload.
  EXPECT_EQ(events[1].payload, "bin");
  EXPECT_EQ(events.front().payload, Json());
  EXPECT_GE(app_->count("download-progress"), 1u);
  for (const auto& e : events) {
    if (e.name == "download-progress") {
      EXPECT_EQ(e.payload.at("label"), "model");
    }
  }
  EXPECT_TRUE(test::read_file(models::whisper_model_path()) == model);
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_TRUE(models::whisper_files_ready());
}

TEST_F(ModelDownloads, WithTheFilesPresentOnlyCompletes) {
  // An empty file at the model path counts as present: only existence is checked, and no request
  // is made.
  test::write_file(models::whisper_model_path(), "");
  auto host = start_host();
  testing::internal::CaptureStderr();

  models::spawn_model_download(app_);
  ASSERT_TRUE(app_->wait_for_event("download-complete"));
  ASSERT_TRUE(test::wait_until([] { return !models::DOWNLOADING; }));

  EXPECT_EQ(testing::internal::GetCapturedStderr(), "All model files present, skipping download.\n");
  EXPECT_THAT(app_->event_names(), ElementsAre("download-complete"));
  EXPECT_TRUE(host.requests().empty());
}

// The failure is logged and kept for the shortcut's press; the user gets a
// notification only once onboarding is done, when no page shows the failure.
TEST_F(ModelDownloads, AFailedModelFileEndsTheRunWithOneError) {
  auto host = start_host();  // serves nothing
  const std::string error = "HTTP 404 Not Found for model";

  for (const bool onboarded : {false, true}) {
    SCOPED_TRACE(onboarded ? "onboarded" : "onboarding");
    // The second iteration marks onboarding as done, and that is the case in which a notification
    // is expected.
    if (onboarded) test::write_file(home_.support_dir() / ".onboarding_complete", "1");
    auto app = std::make_shared<FakeApp>();
    testing::internal::CaptureStderr();

    // With the encoder counted as needed, it must not be attempted either.
    models::download_model(*app, /*with_encoder=*/true);

    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[model] download failed: " + error + "\n"));
    EXPECT_THAT(app->event_names(), ElementsAre("download-started", "download-step", "download-error"));
    EXPECT_EQ(app->snapshot().back().payload, error);
    // The error is also stored in the app state, where a later retry can find it.
    EXPECT_EQ(*app->app_state.speech_model_download_error->lock(), error);
    if (onboarded) {
      EXPECT_THAT(app->notifications, ElementsAre("Mirl could not download its speech model: " + error +
                                                  ". Quit Mirl and start it again to retry the download."));
    } else {
      EXPECT_TRUE(app->notifications.empty());
    }
    EXPECT_FALSE(fs::exists(models::whisper_model_path()));
  }
  EXPECT_EQ(host.requests().size(), 2u);
}

TEST_F(ModelDownloads, TheAddressesFollowTheBuildSettings) {
  const std::string host(build_config::kModelHost);
  EXPECT_EQ(models::whisper_model_url(), host + "/" + kModelPath);
  EXPECT_EQ(models::encoder_zip_url(),
            host + "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-encoder.mlmodelc.zip");
  EXPECT_EQ(models::summary_model_url(), host + "/" + kSummaryPath);
  // The encoder archive goes to the same support folder as the other model files.
  EXPECT_EQ(models::encoder_zip_path(), home_.support_dir() / "ggml-large-v3-turbo-encoder.mlmodelc.zip");
}

TEST_F(ModelDownloads, ThePresentSummaryModelIsLeftAlone) {
  test::write_file(models::summary_model_path(), "summary");
  auto host = start_host();

  summarizer::spawn_summary_download(app_);
  // Checked right after the spawn: with the file present, the flag is never set and no thread has
  // to be waited for.
  EXPECT_FALSE(summarizer::DOWNLOADING) << "the flag is not touched while the file exists";
  // The file may also appear after a start: the thread then ends silently.
  EXPECT_TRUE(summarizer::download_summary_model(*app_));

  EXPECT_TRUE(app_->snapshot().empty());
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(ModelDownloads, TwoSummaryStartsMakeOneDownload) {
  const std::string& model = llama_fixture();
  test::write_file(root_ / kSummaryPath, model);
  auto host = start_host();

  summarizer::spawn_summary_download(app_);
  summarizer::spawn_summary_download(app_);
  ASSERT_TRUE(app_->wait_for_event("summary-model-download-complete"));
  ASSERT_TRUE(test::wait_until([] { return !summarizer::DOWNLOADING; }));

  EXPECT_EQ(app_->count("summary-model-download-complete"), 1u);
  EXPECT_GE(app_->count("summary-model-download-progress"), 1u);
  for (const auto& e : app_->snapshot()) {
    if (e.name == "summary-model-download-progress") {
      EXPECT_EQ(e.payload.at("label"), "summary model");
    }
  }
  EXPECT_TRUE(test::read_file(models::summary_model_path()) == model);
  // The partial file is renamed into place, so none remains after a successful download.
  EXPECT_FALSE(fs::exists(home_.support_dir() / "Llama-3.2-1B-Instruct-Q4_K_M.part"));
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(ModelDownloads, AFailedSummaryDownloadReportsOnceAndCanStartAgain) {
  auto host = start_host();
  testing::internal::CaptureStderr();

  summarizer::spawn_summary_download(app_);
  ASSERT_TRUE(app_->wait_for_event("summary-model-download-error"));
  ASSERT_TRUE(test::wait_until([] { return !summarizer::DOWNLOADING; }));

  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[summary] download failed: HTTP 404 Not Found for summary model\n"));
  // A summary failure emits only its error event, with no started or step events before it.
  EXPECT_THAT(app_->event_names(), ElementsAre("summary-model-download-error"));
  EXPECT_EQ(app_->snapshot().front().payload, "HTTP 404 Not Found for summary model");

  test::write_file(root_ / kSummaryPath, llama_fixture());
  // The failed run cleared `DOWNLOADING`, so this start is not ignored, and it now finds the file.
  summarizer::spawn_summary_download(app_);
  ASSERT_TRUE(app_->wait_for_event("summary-model-download-complete"));
  EXPECT_EQ(app_->count("summary-model-download-error"), 1u);
  EXPECT_TRUE(test::read_file(models::summary_model_path()) == llama_fixture());
}

// A retry while a model's download runs leaves that download alone: its
// partial file stays, and it completes. Only a model whose download does not
// run is removed and fetched afresh.
TEST_F(ModelDownloads, ARetryLeavesARunningDownloadAlone) {
  test::write_file(root_ / kModelPath, whisper_fixture());
  test::write_file(root_ / kSummaryPath, llama_fixture());
  auto options = HttpServer::Options::serving(root_.path(), *model_host_port());
  // Two seconds per reply keeps both downloads running while the retry happens.
  options.defaults = {"slow_ms=2000"};
  HttpServer host(options);
  const fs::path speech_part = home_.support_dir() / "ggml-large-v3-turbo.part";
  const fs::path summary_part = home_.support_dir() / "Llama-3.2-1B-Instruct-Q4_K_M.part";
  const struct {
    const char* name;
    bool summary_running;  // else an older summary model is in place
  } cases[] = {{"both downloads run", true}, {"the speech model's download runs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty support folder. `requests_before` excludes requests from the
    // earlier case.
    fs::remove_all(home_.support_dir());
    fs::create_directories(home_.support_dir());
    const std::size_t requests_before = host.requests().size();
    auto app = std::make_shared<FakeApp>();
    models::spawn_model_download(app);
    if (c.summary_running) {
      summarizer::spawn_summary_download(app);
    } else {
      test::write_file(models::summary_model_path(), "an older summary model");
    }
    // The partial file's presence proves the speech download is underway before the retry.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(speech_part); }));
    if (c.summary_running) {
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(summary_part); }));
    }

    // In the second case the summary model is not downloading. The retry removes the old file and
    // fetches it afresh, which accounts for the second of the two requests.
    models::retry_download(app);
    EXPECT_TRUE(fs::exists(speech_part));

    ASSERT_TRUE(app->wait_for_event("download-complete"));
    ASSERT_TRUE(app->wait_for_event("summary-model-download-complete"));
    ASSERT_TRUE(test::wait_until([] { return !models::DOWNLOADING && !summarizer::DOWNLOADING; }));
    EXPECT_EQ(app->count("download-error"), 0u);
    EXPECT_EQ(app->count("summary-model-download-error"), 0u);
    // A single `download-started` shows that the retry did not start the speech download again.
    EXPECT_EQ(app->count("download-started"), 1u);
    EXPECT_TRUE(test::read_file(models::whisper_model_path()) == whisper_fixture());
    EXPECT_TRUE(test::read_file(models::summary_model_path()) == llama_fixture());
    EXPECT_EQ(host.requests().size() - requests_before, 2u) << "one request per model";
  }
}

// What the downloader refuses reaches the pages as any other download failure
// does, and leaves no model file behind for the loader or the readiness tests.
TEST_F(ModelDownloads, RefusedAndStalledRepliesEndTheRunsWithTheirErrorEvents) {
  // Each case's server answers every request in one way, so both models fail the same way.
  test::ScopedEnv stall("MIRL_TEST_DOWNLOAD_STALL_SECONDS", "2");
  test::write_file(root_ / kModelPath, whisper_fixture());
  test::write_file(root_ / kSummaryPath, llama_fixture());
  const struct {
    std::vector<std::string> answer;  // how the host answers every request
    std::string model_error;
    std::string summary_error;
  } cases[] = {
      {{"type=text/html"}, "Invalid file for model: the server sent a web page (text/html)",
       "Invalid file for summary model: the server sent a web page (text/html)"},
      {{"length=none", "drop=200000"}, "Invalid file for model: it ends inside ",
       "Invalid file for summary model: it ends inside "},
      {{"stall=1000"}, "Read error for model: Timeout was reached",
       "Read error for summary model: Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.front());
    auto options = HttpServer::Options::serving(root_.path(), *model_host_port());
    options.defaults = c.answer;
    // Each iteration's server is destroyed when its iteration ends, before the next one is made on
    // the same port.
    HttpServer host(options);
    auto app = std::make_shared<FakeApp>();
    testing::internal::CaptureStderr();

    // The speech download runs synchronously, so its error is emitted before the summary download
    // starts, which fixes the event order asserted below.
    models::download_model(*app);
    summarizer::spawn_summary_download(app);
    // 30 s leaves room for the 2 s stall and the slowed replies.
    ASSERT_TRUE(app->wait_for_event("summary-model-download-error", 1, std::chrono::seconds(30)));
    ASSERT_TRUE(test::wait_until([] { return !summarizer::DOWNLOADING; }));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_THAT(names_without_progress(*app), ElementsAre("download-started", "download-step", "download-error",
                                                          "summary-model-download-error"));
    const auto events = app->snapshot();
    const auto payload_of = [&](const std::string& name) {
      for (const auto& e : events) {
        if (e.name == name) return e.payload.get<std::string>();
      }
      return std::string();
    };
    EXPECT_THAT(payload_of("download-error"), StartsWith(c.model_error));
    EXPECT_THAT(payload_of("summary-model-download-error"), StartsWith(c.summary_error));
    EXPECT_THAT(log, HasSubstr("[summary] download failed: " + c.summary_error));
    EXPECT_FALSE(models::whisper_files_ready());
    EXPECT_FALSE(models::all_models_ready());
    // An empty support folder means no partial file and no refused model was left for the loader.
    EXPECT_EQ(fs::directory_iterator(home_.support_dir()), fs::directory_iterator()) << "files left behind";
  }
}

}  // namespace
}  // namespace mirl
