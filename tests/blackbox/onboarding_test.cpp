// A first run of the real program: the onboarding window, both model
// downloads from the (test build's local) model host, the model load,
// Continue and Finish; the second start shows no onboarding.

#include <gtest/gtest.h>

#include <memory>

#include "fixtures/fixtures.h"
#include "mirl/build_config.h"
#include "support/http_server.h"
#include "support/mirl_process.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

using namespace std::chrono_literals;

int model_host_port() {
  const std::string host(build_config::kModelHost);
  return std::stoi(host.substr(host.rfind(':') + 1));
}

std::string page_text(test::MirlProcess& mirl, const std::string& selector) {
  return mirl.hook()
      .eval("onboarding", "const e = document.querySelector('" + selector + "'); return e ? e.textContent : null;")
      .get<std::string>();
}

TEST(FirstRun, DownloadsBothModelsAndFinishesOnboarding) {
  test::Rig rig({"x", "wm", "dbus", "notify", "sni", "pulse"});
  test::TempDir home;

  // The model host: both files at the addresses the program asks for,
  // trickled out slowly enough to show progress.
  test::TempDir host;
  const auto speech = host / "ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  const auto summary = host / "bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_K_M.gguf";
  std::filesystem::create_directories(speech.parent_path());
  std::filesystem::create_directories(summary.parent_path());
  fixtures::write_whisper_model(speech);
  fixtures::write_llama_model(summary);
  auto options = test::HttpServer::Options::serving(host.path(), model_host_port());
  options.defaults = {"slow_ms=4000"};
  test::HttpServer server(options);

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

}  // namespace
}  // namespace mirl
