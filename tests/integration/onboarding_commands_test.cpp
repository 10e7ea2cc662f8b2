// The onboarding commands against real files in a temporary support folder:
// what the onboarding page is told, and what a retry deletes.
#include "models/onboarding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/fixtures.h"
#include "models/model_download.h"
#include "models/models.h"
#include "models/summary_download.h"
#include "mirl/build_config.h"
#include "support/fake_app.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;

constexpr char kSpeech[] = "ggml-large-v3-turbo.bin";
constexpr char kSummary[] = "Llama-3.2-1B-Instruct-Q4_K_M.gguf";
constexpr char kMarker[] = ".onboarding_complete";

// An entry of the support folder: a file, or a folder (its name ends in "/";
// a folder with content is given by the files in it).
void place(const fs::path& support, const std::string& entry) {
  if (entry.ends_with("/")) {
    fs::create_directories(support / entry);
  } else {
    test::write_file(support / entry, "");
  }
}

// Every file and folder under `support`, relative, folders ending in "/".
std::vector<std::string> listing(const fs::path& support) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(support)) {
    names.push_back(fs::relative(e.path(), support).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class OnboardingCommands : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(support_); }

  test::ScopedHome home_;
  const fs::path support_ = home_.support_dir();
};

// Readiness is the existence of an entry of that name, file or folder, size
// and content aside; the step is "done" only with every model and the marker.
TEST_F(OnboardingCommands, TheStepFollowsTheModelFilesAndTheMarker) {
  const struct {
    const char* name;
    std::vector<std::string> entries;
    const char* step;
    bool all_models;
    bool speech_ready;
    bool summary_ready;
  } cases[] = {
      {"fresh installation", {}, "download", false, false, false},
      {"marker only", {kMarker}, "download", false, false, false},
      {"speech model only", {kSpeech}, "download", false, true, false},
      {"summary model only", {kSummary}, "download", false, false, true},
      {"summary model deleted after onboarding", {kSpeech, kMarker}, "download", false, true, false},
      {"speech model deleted after onboarding", {kSummary, kMarker}, "download", false, false, true},
      {"both models, no marker", {kSpeech, kSummary}, "ready", true, true, true},
      {"both models and the marker", {kSpeech, kSummary, kMarker}, "done", true, true, true},
      {"folders in place of the files",
       {std::string(kSpeech) + "/", std::string(kSummary) + "/", std::string(kMarker) + "/"},
       "done",
       true,
       true,
       true},
      {"only partial downloads",
       {"ggml-large-v3-turbo.part", "Llama-3.2-1B-Instruct-Q4_K_M.part", "ggml-large-v3-turbo-encoder.mlmodelc/"},
       "download", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(support_);
    fs::create_directories(support_);
    for (const auto& entry : c.entries) place(support_, entry);
    EXPECT_EQ(models::get_onboarding_step(), c.step);
    EXPECT_EQ(models::all_models_ready(), c.all_models);
    const Json status = models::get_ai_model_status();
    EXPECT_EQ(status.dump(), Json({{"summary_ready", c.summary_ready}, {"whisper_ready", c.speech_ready}}).dump());
  }

  // From "ready", completing the onboarding writes the marker: "done".
  fs::remove_all(support_);
  fs::create_directories(support_);
  for (const char* entry : {kSpeech, kSummary}) place(support_, entry);
  ASSERT_EQ(models::get_onboarding_step(), "ready");
  ASSERT_TRUE(models::complete_onboarding());
  EXPECT_EQ(test::read_file(support_ / kMarker), "1");
  EXPECT_EQ(models::get_onboarding_step(), "done");
}

// A retry deletes the model files that are proven broken, the encoder in both
// forms with a speech model it fetches again, and the summary model's partial
// file, and nothing else; one entry that cannot be deleted does not stop the
// others. A whole model that loaded is kept and answered with its completion;
// one whose load failed is fetched again, and stays while no new one came.
// (A retry leaves a download that runs alone; download_test shows that.)
TEST_F(OnboardingCommands, ARetryDeletesTheModelsAndKeepsEverythingElse) {
  // The model host of this build answers every download with 404, so the
  // downloads the retry starts end at once and fetch nothing.
  const std::string host(build_config::kModelHost);
  if (host.rfind("http://127.0.0.1:", 0) != 0) GTEST_SKIP() << "the model host of this build is not local";
  test::HttpServer model_host(test::HttpServer::Options::serving(support_.parent_path() / "no such folder",
                                                                 std::stoi(host.substr(host.rfind(':') + 1))));
  // Kept by every retry: the other partial files, the staging folder, the
  // marker, the settings and the meetings.
  const std::vector<std::string> kept = {
      ".encoder-staging/",
      ".encoder-staging/encoder/",
      ".encoder-staging/encoder/weights",
      ".onboarding_complete",
      "ggml-large-v3-turbo-encoder.mlmodelc.part",
      "ggml-large-v3-turbo.part",
      "meetings.db",
      "settings.json",
  };
  // What each model's download answers: a model fetched again meets the 404
  // (after "download-started" for the speech model); one kept only completes.
  constexpr const char* kSpeechFetched = "download-error";
  constexpr const char* kSpeechKept = "download-complete";
  constexpr const char* kSummaryFetched = "summary-model-download-error";
  constexpr const char* kSummaryKept = "summary-model-download-complete";
  const struct {
    const char* name;
    std::vector<std::string> models;  // beside the kept entries
    std::vector<std::string> left;    // of the models
    const char* speech_event;
    const char* summary_event;
    std::vector<std::string> whole = {};  // of the models: written as whole fixture models
    bool failed_to_load = false;          // both models' last loads failed
  } cases[] = {
      {"every model file (empty, so proven broken)",
       {kSpeech, "ggml-large-v3-turbo-encoder.mlmodelc/weights/model.bin", "ggml-large-v3-turbo-encoder.mlmodelc.zip",
        kSummary, "Llama-3.2-1B-Instruct-Q4_K_M.part"},
       {},
       kSpeechFetched,
       kSummaryFetched},
      {"no model file", {}, {}, kSpeechFetched, kSummaryFetched},
      {"the encoder as a plain file", {"ggml-large-v3-turbo-encoder.mlmodelc", kSummary}, {}, kSpeechFetched,
       kSummaryFetched},
      // Nothing can be fetched over a folder, and nothing at its name is removed.
      {"a speech model that is a folder with content (cannot be deleted as a file)",
       {std::string(kSpeech) + "/x", "ggml-large-v3-turbo-encoder.mlmodelc.zip", kSummary,
        "Llama-3.2-1B-Instruct-Q4_K_M.part"},
       {std::string(kSpeech) + "/", std::string(kSpeech) + "/x"},
       kSpeechKept,
       kSummaryFetched},
      {"whole models that loaded",
       {kSpeech, "ggml-large-v3-turbo-encoder.mlmodelc/weights/model.bin", kSummary,
        "Llama-3.2-1B-Instruct-Q4_K_M.part"},
       {kSpeech, "ggml-large-v3-turbo-encoder.mlmodelc/", "ggml-large-v3-turbo-encoder.mlmodelc/weights/",
        "ggml-large-v3-turbo-encoder.mlmodelc/weights/model.bin", kSummary},
       kSpeechKept,
       kSummaryKept,
       {kSpeech, kSummary}},
      // Fetched again over themselves: they stay while no new one came.
      {"whole models whose loads failed", {kSpeech, kSummary}, {kSpeech, kSummary}, kSpeechFetched, kSummaryFetched,
       {kSpeech, kSummary}, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(support_);
    fs::create_directories(support_);
    for (const auto& entry : kept) place(support_, entry);
    for (const auto& entry : c.models) place(support_, entry);
    for (const auto& entry : c.whole) {
      if (entry == kSpeech) fixtures::write_whisper_model(support_ / entry);
      if (entry == kSummary) fixtures::write_llama_model(support_ / entry);
    }

    auto app = std::make_shared<test::FakeApp>();
    app->app_state.speech_model_load_failed->store(c.failed_to_load);
    app->app_state.summary_model_load_failed->store(c.failed_to_load);
    models::retry_download(app);
    ASSERT_TRUE(test::wait_until([] { return !models::DOWNLOADING && !summarizer::DOWNLOADING; }));

    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), c.left.begin(), c.left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(support_), expected);
    const auto left = [&](const char* name) { return std::count(expected.begin(), expected.end(), name) == 1; };
    const bool both_left = left(kSpeech) && left(kSummary);
    EXPECT_EQ(models::get_onboarding_step(), both_left ? "done" : "download");
    // Both downloads were started again, and each answered once.
    const std::vector<std::string> events = app->event_names();
    EXPECT_EQ(app->count(c.speech_event), 1u) << testing::PrintToString(events);
    EXPECT_EQ(app->count(kSpeechFetched) + app->count(kSpeechKept), 1u) << testing::PrintToString(events);
    EXPECT_EQ(app->count("download-started"), std::string_view(c.speech_event) == kSpeechFetched ? 1u : 0u);
    EXPECT_EQ(app->count(c.summary_event), 1u) << testing::PrintToString(events);
    EXPECT_EQ(app->count(kSummaryFetched) + app->count(kSummaryKept), 1u) << testing::PrintToString(events);
  }
}

}  // namespace
}  // namespace mirl
