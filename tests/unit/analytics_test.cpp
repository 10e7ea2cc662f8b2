// Usage analytics: the event body, the identity file, the sender and the
// SipHash behind random ids.
//
// The distinct id is computed once per process. ctest runs every test case
// below as a process of its own (gtest_discover_tests), so each case that
// needs a fresh id is one TEST: run the binary with --gtest_filter to pick
// one case when running it by hand.

#include "core/analytics.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/siphash.h"
#include "mirl/build_config.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// --- SipHash -------------------------------------------------------------------

// Outputs for key 00 01 .. 0f and the messages 00 01 .. (n-1), n = 0..63, as
// the hash's little-endian bytes: SipHash-2-4 from the authors' reference
// vectors, SipHash-1-3 from the Rust standard library's SipHasher13 tests.
constexpr std::array<std::array<const char*, 2>, 64> kSipVectors = {{
    {"310e0edd47db6f72", "dcc40f055801acab"}, {"fd67dc93c539f874", "93ca577df39bf4c9"},
    {"5a4fa9d909806c0d", "4dd4c74d029bcb82"}, {"2d7efbd796666785", "fbf7dde7b80af88b"},
    {"b7877127e09427cf", "2883d388605775cf"}, {"8da699cd64557618", "673b53492fd5f9de"},
    {"cee3fe586e46c9cb", "a7229fc5502b0dc5"}, {"37d1018bf50002ab", "4011b19b987d92d3"},
    {"6224939a79f5f593", "8e9a298d11959036"}, {"b0e4a90bdf82009e", "e43d066cb38ea425"},
    {"f3b9dd94c5bb5d7a", "7f09ff92ee85de79"}, {"a7ad6b22462fb3f4", "52c34df9c118c170"},
    {"fbe50e86bc8f1e75", "a2d9b457b184a378"}, {"903d84c02756ea14", "a7ff29120c766f30"},
    {"eef27a8e90ca23f7", "345df9c011a15a60"}, {"e545be4961ca29a1", "5699512a6dd820d3"},
    {"db9bc2577fcc2a3f", "668b907d1add4fcc"}, {"9447be2cf5e99a69", "0cd8db639068f29c"},
    {"9cd38d96f0b3c14b", "3ee673b49c38fc8f"}, {"bd6179a71dc96dbb", "1c7d298de59d1ff2"},
    {"98eea21af25cd6be", "40e0cca6462fdcc0"}, {"c7673b2eb0cbf2d0", "44f8452bfeab92b9"},
    {"883ea3e395675393", "2e8720a39b7bfe7f"}, {"c8ce5ccd8c030ca8", "23c1e6da7f0e5a52"},
    {"94af49f6c650adb8", "8c9c3467b2ae64f4"}, {"eab8858ade92e1bc", "79095b702859cd45"},
    {"f315bb5bb835d817", "a51399cae3353e3a"}, {"adcf6b0763612e2f", "353bde4a4ec71da9"},
    {"a5c91da7acaa4dde", "0dd06cef02ed0bfb"}, {"716595876650a2a6", "f4e1b14ab43cd988"},
    {"28ef495c53a387ad", "63e6c543d6110f54"}, {"42c341d8fa92d832", "bcd1218c1fdd7023"},
    {"ce7cf2722f512771", "0db6a7166c7b1581"}, {"e37859f94623f3a7", "bff98f7ae5b9544d"},
    {"381205bb1ab0e012", "3e752a1f78129f75"}, {"ae97a10fd434e015", "916b18bfbea3a1ce"},
    {"b4a31508beff4d31", "0662a2add308f52c"}, {"81396229f0907902", "5730c3a32d1c10b6"},
    {"4d0cf49ee5d4dcca", "a1363aae9674f4b3"}, {"5c73336a76d8bf9a", "9283107b54576b62"},
    {"d0a704536ba93e0e", "3115e4993236d2c1"}, {"925958fcd6420cad", "44d91a3f92c17c66"},
    {"a915c29bc8067318", "258813c8fe4f7065"}, {"952b79f3bc0aa6d4", "a64989c2d180f224"},
    {"f21df2e41d4535f9", "6b87f8faed1ccac2"}, {"87577519048f53a9", "9621049ffc4b16c2"},
    {"10a56cf5dfcd9adb", "23d6b168939c6ea1"}, {"eb75095ccd986cd0", "fd14518b9c16fb49"},
    {"51a9cb9ecba312e6", "464c07dff843319f"}, {"96afadfc2ce666c7", "b386cc1224affdc6"},
    {"72fe52975a4364ee", "8f09520ad149af7e"}, {"5a1645b276d592a1", "9a2f299d5513f31c"},
    {"b274cb8ebf87870a", "121ff4a2dd304ac4"}, {"6f9bb4203de7b381", "d01ea74389e9fa36"},
    {"eaecb2a30b22a87f", "e6bcf0734cb38f31"}, {"9924a43cc1315724", "80e9a77036bf7aa2"},
    {"bd838d3aafbf8db7", "756d3c24dbc0bcb4"}, {"0b1a2a3265d51aea", "1315b7fd52d8f823"},
    {"135079a3231ce660", "088a7da64d5f038f"}, {"932b2846e4d70666", "48f1e8b7e5d09cd8"},
    {"e1915f5cb1eca46c", "ee44a6f7bce6f4f6"}, {"f325965ca16d629f", "f237180fd89ac5ae"},
    {"575ff28e60381be5", "e094664b15f6b2c3"}, {"724506eb4c328a95", "a8b3bbb76290199d"},
}};

std::uint64_t from_le_hex(const std::string& hex) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | std::stoull(hex.substr(2 * i, 2), nullptr, 16);
  return value;
}

TEST(SipHash, MatchesPublishedVectors) {
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<unsigned char> message;
  for (std::size_t n = 0; n < kSipVectors.size(); ++n) {
    SCOPED_TRACE("message length " + std::to_string(n));
    EXPECT_EQ(siphash(2, 4, k0, k1, message.data(), message.size()), from_le_hex(kSipVectors[n][0]));
    EXPECT_EQ(siphash13(k0, k1, message.data(), message.size()), from_le_hex(kSipVectors[n][1]));
    message.push_back(static_cast<unsigned char>(n));
  }
}

TEST(AnalyticsRandom, ValuesDifferWithinAndAcrossThreads) {
  // A constant or a stuck key would repeat values; a second thread draws keys
  // of its own.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(analytics::random_u64());
  std::uint64_t other = 0;
  std::thread([&] { other = analytics::random_u64(); }).join();
  seen.insert(other);
  EXPECT_EQ(seen.size(), 1001u);
}

// --- Event body ----------------------------------------------------------------

TEST(AnalyticsEventBody, IsCompactWithSortedKeys) {
  struct Case {
    const char* event;
    std::optional<json> properties;
    const char* expected;
  };
  const Case cases[] = {
      {"app_launched", std::nullopt,
       R"({"api_key":"phc_k","distinct_id":"mirl-1","event":"app_launched","properties":{}})"},
      {"processing_complete", json{{"result", "no_speech"}},
       R"({"api_key":"phc_k","distinct_id":"mirl-1","event":"processing_complete","properties":{"result":"no_speech"}})"},
      // Nested keys are sorted too; quotes and non-ASCII text pass through as JSON text.
      {"x", json{{"b", 1}, {"a", json{{"z", "\"é\""}, {"y", nullptr}}}},
       R"({"api_key":"phc_k","distinct_id":"mirl-1","event":"x","properties":{"a":{"y":null,"z":"\"é\""},"b":1}})"},
      // A stray invalid byte is replaced rather than thrown at the caller.
      {"bad\xff", std::nullopt,
       "{\"api_key\":\"phc_k\",\"distinct_id\":\"mirl-1\",\"event\":\"bad\xEF\xBF\xBD\",\"properties\":{}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analytics::event_body("phc_k", "mirl-1", c.event, c.properties), c.expected);
  }
}

// --- Sending and the identity file ------------------------------------------------

const std::regex kGeneratedId("^mirl-[0-9a-f]{32}$");

int analytics_port() {
  const std::string_view host = build_config::kAnalyticsHost;
  return std::stoi(std::string(host.substr(host.rfind(':') + 1)));
}

// Tests that talk to the service need the test build's local address.
#define REQUIRE_LOCAL_ANALYTICS_SERVICE()                                          \
  if (build_config::kAnalyticsHost.rfind("http://127.0.0.1:", 0) != 0)             \
  GTEST_SKIP() << "needs a test build (-DMIRL_TEST_BUILD=ON)"

// A fresh home with its support directory, as the program creates it at start.
struct AnalyticsHome {
  test::ScopedHome home;
  AnalyticsHome() { fs::create_directories(home.support_dir()); }
  fs::path id_file() const { return home.support_dir() / ".analytics_id"; }
};

std::string expected_body(const std::string& id, const char* event, const char* properties) {
  return std::string(R"({"api_key":")") + std::string(build_config::kAnalyticsKey) +
         R"(","distinct_id":")" + id + R"(","event":")" + event + R"(","properties":)" +
         properties + "}";
}

std::multiset<std::string> bodies(const std::vector<test::RecordedRequest>& requests) {
  std::multiset<std::string> result;
  for (const auto& r : requests) result.insert(r.body);
  return result;
}

TEST(AnalyticsTrack, PostsExactBodiesWithTheStoredIdTrimmed) {
  REQUIRE_LOCAL_ANALYTICS_SERVICE();
  AnalyticsHome home;
  const std::string stored = " \t mirl-stored-id \r\n";
  test::write_file(home.id_file(), stored);
  test::HttpServer server(analytics_port());

  analytics::track("app_launched");
  analytics::track("processing_complete", json{{"result", "success"}});

  // Each event has its own thread, so the arrival order is open.
  const auto requests = server.wait_for_requests(2);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/capture");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(bodies(requests),
            (std::multiset<std::string>{
                expected_body("mirl-stored-id", "app_launched", "{}"),
                expected_body("mirl-stored-id", "processing_complete", R"({"result":"success"})")}));
  EXPECT_EQ(test::read_file(home.id_file()), stored);
}

TEST(AnalyticsTrack, FollowsTheSwitchAndMakesNoIdWhileOff) {
  REQUIRE_LOCAL_ANALYTICS_SERVICE();
  AnalyticsHome home;
  test::HttpServer server(analytics_port());

  analytics::ENABLED = false;
  analytics::track("app_launched");
  EXPECT_FALSE(fs::exists(home.id_file()));

  analytics::ENABLED = true;
  analytics::track("settings_opened");
  ASSERT_EQ(server.wait_for_requests(1).size(), 1u);
  analytics::ENABLED = false;
  analytics::track("recording_started");
  analytics::ENABLED = true;
  analytics::track("recording_stopped");

  // Only the events sent while on arrive; had an event sent while off slipped
  // out, its thread would have started before the last one's.
  const auto requests = server.wait_for_requests(2);
  const std::string id = analytics::distinct_id();
  EXPECT_EQ(bodies(requests),
            (std::multiset<std::string>{expected_body(id, "settings_opened", "{}"),
                                        expected_body(id, "recording_stopped", "{}")}));

  // The first enabled event made the id and stored it without a line end.
  EXPECT_TRUE(std::regex_match(id, kGeneratedId)) << id;
  EXPECT_EQ(test::read_file(home.id_file()), id);
}

// A service that accepts connections but never answers.
class SilentService {
 public:
  explicit SilentService(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
  }
  ~SilentService() {
    if (client_ >= 0) close(client_);
    close(fd_);
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  // Accepts the next connection and reads until `marker` has arrived.
  bool receive(const std::string& marker) {
    std::string received;
    return test::wait_until([&] {
      if (client_ < 0 && readable(fd_)) client_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[4096];
      if (client_ >= 0 && readable(client_)) {
        const ssize_t n = recv(client_, buf, sizeof buf, 0);
        if (n > 0) received.append(buf, static_cast<std::size_t>(n));
      }
      return received.find(marker) != std::string::npos;
    });
  }
  // True once the peer has closed its side of the accepted connection.
  bool peer_closed() const {
    char byte;
    return readable(client_) && recv(client_, &byte, 1, MSG_PEEK) == 0;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  int fd_;
  int client_ = -1;
};

TEST(AnalyticsTrack, ReturnsWhileTheServiceHangsAndTheSenderGivesUp) {
  REQUIRE_LOCAL_ANALYTICS_SERVICE();
  AnalyticsHome home;
  SilentService service(analytics_port());

  analytics::track("app_launched");

  // The request is still waiting for its answer after track has returned...
  ASSERT_TRUE(service.receive(R"("event":"app_launched")"));
  EXPECT_FALSE(service.peer_closed());
  // ...and the sender drops it once its 5-second time-out has passed.
  EXPECT_TRUE(test::wait_until([&] { return service.peer_closed(); }, std::chrono::seconds(15)));
}

// An unusable .analytics_id is replaced by a fresh id.
struct StoredContent {
  const char* name;
  const char* content;
};

void PrintTo(const StoredContent& stored, std::ostream* out) { *out << stored.name; }

class AnalyticsFreshId : public testing::TestWithParam<StoredContent> {};

TEST_P(AnalyticsFreshId, ReplacesTheFile) {
  AnalyticsHome home;
  test::write_file(home.id_file(), GetParam().content);

  const std::string id = analytics::distinct_id();

  EXPECT_TRUE(std::regex_match(id, kGeneratedId)) << id;
  EXPECT_EQ(test::read_file(home.id_file()), id);
  EXPECT_EQ(analytics::distinct_id(), id);
}

INSTANTIATE_TEST_SUITE_P(
    Unusable, AnalyticsFreshId,
    testing::Values(StoredContent{"Empty", ""},
                    // Blanks, a line end and an ideographic space (U+3000).
                    StoredContent{"WhiteSpaceOnly", " \n\t\xE3\x80\x80 "},
                    StoredContent{"InvalidUtf8", "mirl-\xff\xfe"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AnalyticsDistinctId, UnreadableAndUnwritableFileGivesAnIdForThisRun) {
  AnalyticsHome home;
  fs::create_directory(home.id_file());

  const std::string id = analytics::distinct_id();

  EXPECT_TRUE(std::regex_match(id, kGeneratedId)) << id;
  EXPECT_TRUE(fs::is_directory(home.id_file()));
  EXPECT_EQ(analytics::distinct_id(), id);
}

}  // namespace
}  // namespace mirl
