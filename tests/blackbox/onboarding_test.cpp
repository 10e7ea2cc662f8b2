// A first run of the real program: the onboarding window, both model
// downloads from the (test build's local) model host, the model load,
// Continue and Finish; the second start shows no onboarding.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <optional>

#include "fixtures/fixtures.h"
#include "mirl/build_config.h"
#include "support/http_server.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"
#include "support/x11_tools.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;

int model_host_port() {
  const std::string host(build_config::kModelHost);
  return std::stoi(host.substr(host.rfind(':') + 1));
}

// The test build's model host over a folder that the test fills: the two
// model files at the addresses the program asks for, trickled out over
// `slow_ms` each, slowly enough to show progress.
struct ModelHost {
  explicit ModelHost(int slow_ms) : server(options(folder.path(), slow_ms)) {
    std::filesystem::create_directories(speech.parent_path());
    std::filesystem::create_directories(summary.parent_path());
  }

  static test::HttpServer::Options options(const std::filesystem::path& root, int slow_ms) {
    auto served = test::HttpServer::Options::serving(root, model_host_port());
    served.defaults = {"slow_ms=" + std::to_string(slow_ms)};
    return served;
  }

  test::TempDir folder;
  const std::filesystem::path speech = folder / "ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  const std::filesystem::path summary =
      folder / "bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf";
  test::HttpServer server;
};

std::string page_text(test::MirlProcess& mirl, const std::string& selector) {
  return mirl.hook()
      .eval("onboarding", "const e = document.querySelector('" + selector + "'); return e ? e.textContent : null;")
      .get<std::string>();
}

TEST(FirstRun, DownloadsBothModelsAndFinishesOnboarding) {
  test::Rig rig({"x", "wm", "dbus", "notify", "sni", "pulse"});
  test::TempDir home;

  ModelHost host(4000);
  fixtures::write_whisper_model(host.speech);
  fixtures::write_llama_model(host.summary);
  const test::HttpServer& server = host.server;

  {
    test::MirlProcess mirl(home.path());
    ASSERT_TRUE(mirl.hook().wait_loaded({"onboarding", "indicator"}));
    ASSERT_TRUE(test::wait_until([&] { return mirl.window("onboarding")["visible"] == true; }));

    // Progress shows while the files trickle in, then everything is ready.
    EXPECT_TRUE(test::wait_until([&] { return page_text(mirl, "#dlStatus").find(" / ") != std::string::npos; }, 30s));
    ASSERT_TRUE(test::wait_until([&] { return page_text(mirl, "#dlStatus") == "✓ Download complete"; }, 60s));
    ASSERT_TRUE(test::wait_until([&] { return page_text(mirl, "#llmStatus") == "✓ Download complete"; }, 60s));
    ASSERT_TRUE(test::wait_until([&] { return page_text(mirl, "#compileText") == "✓ Model ready"; }, 60s));
    EXPECT_TRUE(mirl.wait_log("model download complete"));
    EXPECT_TRUE(mirl.wait_log("summary model download complete"));

    ASSERT_TRUE(test::wait_until([&] {
      return mirl.hook().eval("onboarding", "return !document.getElementById('btnNext').disabled") == true;
    }));
    mirl.hook().eval("onboarding", "document.getElementById('btnNext').click(); return null;");
    ASSERT_TRUE(test::wait_until(
        [&] { return mirl.hook().eval("onboarding", "return document.getElementById('btnNext').textContent") ==
                     "Finish"; }));
    mirl.hook().eval("onboarding", "document.getElementById('btnNext').click(); return null;");
    ASSERT_TRUE(test::wait_until([&] { return mirl.window("onboarding")["visible"] == false; }));
    EXPECT_EQ(test::read_file(mirl.support_dir() / ".onboarding_complete"), "1");
    EXPECT_TRUE(std::filesystem::exists(mirl.support_dir() / "ggml-large-v3-turbo.bin"));
    EXPECT_TRUE(std::filesystem::exists(mirl.support_dir() / "Llama-3.2-1B-Instruct-Q4_K_M.gguf"));
  }

  // The second start: straight to the indicator, nothing downloaded again.
  const std::size_t requests = server.requests().size();
  test::MirlProcess again(home.path());
  ASSERT_TRUE(again.hook().wait_loaded({"indicator"}));
  ASSERT_TRUE(again.wait_log("Whisper model ready in", 60s));
  EXPECT_EQ(again.window("onboarding")["visible"], false);
  EXPECT_EQ(server.requests().size(), requests);
}

// A first run whose summary download fails before the speech model has
// arrived: the speech model's completion leaves Retry on the page, and Retry
// fetches only the summary model; the 1.6 GB speech model is kept.
TEST(FirstRun, AFailedSummaryDownloadIsRetriedWithoutFetchingTheSpeechModelAgain) {
  test::Rig rig({"x", "wm", "dbus", "notify", "sni", "pulse"});
  test::TempDir home;
  ModelHost host(3000);
  fixtures::write_whisper_model(host.speech);  // the summary model is not there yet: 404
  const auto requests_for = [&](const std::string& file) {
    std::size_t n = 0;
    for (const auto& r : host.server.requests()) n += r.path.find(file) != std::string::npos ? 1 : 0;
    return n;
  };
  const auto eval = [&](test::MirlProcess& mirl, const std::string& script) {
    return mirl.hook().eval("onboarding", script);
  };

  test::MirlProcess mirl(home.path());
  ASSERT_TRUE(mirl.hook().wait_loaded({"onboarding", "indicator"}));
  ASSERT_TRUE(test::wait_until([&] { return page_text(mirl, "#llmStatus").starts_with("✗ HTTP 404"); }, 30s));
  ASSERT_TRUE(test::wait_until([&] { return page_text(mirl, "#dlStatus") == "✓ Download complete"; }, 60s));
  ASSERT_TRUE(test::wait_until([&] { return page_text(mirl, "#compileText") == "✓ Model ready"; }, 60s));
  // The speech model's completion came after the failure: Retry is still there.
  EXPECT_EQ(page_text(mirl, ".retry-btn"), "Retry");
  EXPECT_EQ(eval(mirl, "return document.getElementById('btnNext').disabled"), true);

  fixtures::write_llama_model(host.summary);
  eval(mirl, "document.querySelector('.retry-btn').click(); return null;");
  ASSERT_TRUE(test::wait_until([&] { return page_text(mirl, "#llmStatus") == "✓ Download complete"; }, 60s));
  ASSERT_TRUE(test::wait_until([&] { return page_text(mirl, "#compileText") == "✓ Model ready"; }, 30s));
  EXPECT_TRUE(test::wait_until(
      [&] { return eval(mirl, "return !document.getElementById('btnNext').disabled") == true; }));
  EXPECT_EQ(eval(mirl, "return document.querySelectorAll('.retry-btn').length"), 0);
  EXPECT_TRUE(mirl.wait_log("Retry keeps ggml-large-v3-turbo.bin: it is whole and has not failed to load"));
  EXPECT_EQ(requests_for("ggml-large-v3-turbo.bin"), 1u);
  EXPECT_EQ(requests_for("Llama-3.2-1B-Instruct-Q4_K_M.gguf"), 2u);
  EXPECT_TRUE(test::read_file(mirl.support_dir() / "ggml-large-v3-turbo.bin") == test::read_file(host.speech));
}

// A speech model whose layout is broken is not loaded again: it goes, and the
// next start fetches it again in the background as for any missing model of an
// onboarded user. A load that took the program down says nothing certain about
// the file: the next start loads it again (model_load_test has the rest).
TEST(BrokenModel, IsDownloadedAgainWhereAnInterruptedLoadIsLoadedAgain) {
  test::Rig rig({"x", "wm", "dbus", "notify", "sni", "pulse"});
  test::TempDir home;
  const auto support = home / ".local/share/Mirl";
  const auto model = support / "ggml-large-v3-turbo.bin";
  std::filesystem::create_directories(support);
  test::write_file(support / ".onboarding_complete", "1");
  fixtures::write_llama_model(support / "Llama-3.2-1B-Instruct-Q4_K_M.gguf");

  test::TempDir host;
  const auto served = host / "ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  std::filesystem::create_directories(served.parent_path());
  fixtures::write_whisper_model(served);
  const std::string whole = test::read_file(served);
  test::HttpServer server(test::HttpServer::Options::serving(host.path(), model_host_port()));

  // Each start writes its log afresh; the previous one's must not answer for it.
  const auto start = [&] {
    std::filesystem::remove(home / ".local/state/Mirl/mirl.log");
    return std::make_unique<test::MirlProcess>(home.path());
  };

  test::write_file(model, whole.substr(0, whole.size() / 2));
  {
    const auto mirl = start();
    ASSERT_TRUE(mirl->wait_log("Failed to load whisper model: InitError"));
    EXPECT_TRUE(mirl->wait_log("Removed ggml-large-v3-turbo.bin, which does not load (it ends inside tensor '"));
    EXPECT_FALSE(std::filesystem::exists(model));
    EXPECT_TRUE(server.requests().empty());
  }
  {
    const auto mirl = start();
    ASSERT_TRUE(mirl->wait_log("Whisper model ready in", 60s));
    EXPECT_NE(mirl->log().find("[startup] onboarding done but models missing — downloading in background"),
              std::string::npos);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(test::read_file(model) == whole);
  }

  // What a start finds after a run of an earlier version that ended inside
  // the load: a marker that names the file.
  test::write_file(support / ".whisper_model_loading", "ggml-large-v3-turbo.bin");
  const auto mirl = start();
  ASSERT_TRUE(mirl->wait_log("Whisper model ready in", 60s));
  const std::string log = mirl->log();
  EXPECT_NE(log.find("[startup] the program ended while it loaded ggml-large-v3-turbo.bin last time; loading it "
                     "again\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[startup] onboarding done but models missing"), std::string::npos) << log;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(test::read_file(model) == whole);
  EXPECT_FALSE(std::filesystem::exists(support / ".whisper_model_loading"));
}

// Lowers the file-size limit (ulimit -f) of the programs started while it
// lives; this process writes nothing large meanwhile.
class StartedUnderFileSizeLimit {
 public:
  explicit StartedUnderFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~StartedUnderFileSizeLimit() { setrlimit(RLIMIT_FSIZE, &previous_); }
  StartedUnderFileSizeLimit(const StartedUnderFileSizeLimit&) = delete;
  StartedUnderFileSizeLimit& operator=(const StartedUnderFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An onboarded user whose speech model is missing: the download runs in the
// background, with no page to show its failure. The log and the user hear
// why, once; the program goes on, and a press of the shortcut says the model
// is not available instead of that it is still loading. A file-size limit
// below the model's size fails the download the same way rather than ending
// the program.
TEST(BackgroundDownload, AFailedSpeechModelDownloadIsToldAndAPressSaysSo) {
  test::Rig rig({"x", "wm", "dbus", "notify", "sni", "pulse"});
  test::TempDir host;
  const auto served = host / "ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  test::TempDir model_dir;
  fixtures::write_whisper_model(model_dir / "model.bin");
  const auto model_size = std::filesystem::file_size(model_dir / "model.bin");
  const struct {
    const char* name;
    bool served;                           // else the host answers 404
    std::optional<rlim_t> file_size_limit;  // of the program
    std::string error;
  } cases[] = {
      {"the model host answers 404", false, std::nullopt, "HTTP 404 Not Found for model"},
      {"a file-size limit below the model's size", true, model_size / 2, "Write error for model: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove(served, ignored);
    if (c.served) {
      std::filesystem::create_directories(served.parent_path());
      std::filesystem::copy_file(model_dir / "model.bin", served);
    }
    test::HttpServer server(test::HttpServer::Options::serving(host.path(), model_host_port()));
    test::TempDir home;
    const auto support = home / ".local/share/Mirl";
    std::filesystem::create_directories(support);
    test::write_file(support / ".onboarding_complete", "1");
    fixtures::write_llama_model(support / "Llama-3.2-1B-Instruct-Q4_K_M.gguf");

    std::unique_ptr<test::MirlProcess> mirl;
    {
      std::optional<StartedUnderFileSizeLimit> limit;
      if (c.file_size_limit) limit.emplace(*c.file_size_limit);
      mirl = std::make_unique<test::MirlProcess>(home.path());
    }
    ASSERT_TRUE(mirl->hook().wait_loaded({"indicator"}));
    ASSERT_TRUE(mirl->wait_log("[model] download failed: " + c.error)) << mirl->log();
    const auto notifications = rig.dir() / "notifications.jsonl";
    const std::string told = "Mirl could not download its speech model: " + c.error +
                             ". Quit Mirl and start it again to retry the download.";
    ASSERT_TRUE(test::wait_until([&] { return occurrences(test::read_file(notifications), told) > 0; }));

    test::XDisplay x;
    for (const char* k : {"Shift_L", "Alt_L", "d"}) x.key(k, true);
    for (const char* k : {"d", "Alt_L", "Shift_L"}) x.key(k, false);
    const std::string unavailable = "Mirl's speech model is not available: its download failed (" + c.error +
                                    "). Quit Mirl and start it again to retry the download.";
    EXPECT_TRUE(test::wait_until([&] { return occurrences(test::read_file(notifications), unavailable) > 0; }));
    const std::string all = test::read_file(notifications);
    EXPECT_EQ(occurrences(all, told), 1u) << all;
    EXPECT_EQ(occurrences(all, "still loading"), 0u) << all;
    EXPECT_FALSE(mirl->wait_exit(std::chrono::milliseconds(200))) << "the program ended: " << mirl->log();
    EXPECT_FALSE(std::filesystem::exists(support / "ggml-large-v3-turbo.part"));
    EXPECT_FALSE(std::filesystem::exists(support / "ggml-large-v3-turbo.bin"));
    mirl.reset();
    test::write_file(notifications, "");
  }
}

}  // namespace
}  // namespace mirl
