// The speech recogniser wrapper and the model-loading thread, on the tiny
// random-weight fixture model.

#include "dictation/whisper.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/app_state.h"
#include "dictation/audio.h"
#include "dictation/dictation.h"
#include "dictation/ggml_runtime.h"
#include "fixtures/fixtures.h"
#include "core/support_dir.h"
#include "models/models.h"
#include "platform/cpu.h"
#include "support/fake_app.h"
#include "support/rig.h"
#include "support/test_support.h"

namespace mirl {
namespace {

// Decodes keep to one processor (see keep_to_one_processor).
const bool kept_to_one_processor = (test::keep_to_one_processor(), true);

using namespace std::chrono_literals;

std::shared_ptr<whisper::Context> load_context(const std::filesystem::path& model) {
  load_ggml_backends();
  whisper_context_params params = whisper_context_default_params();
  ::whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), params);
  return ctx ? std::make_shared<whisper::Context>(ctx) : nullptr;
}

// 2.5 s of the speech sample: enough voice for the recogniser to chew on.
std::vector<float> speech() {
  auto wav = test::read_wav(test::speech_sample());
  wav.samples.resize(40000);
  return wav.samples;
}

class RecogniserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    fixtures::write_whisper_model(*dir_ / "model.bin");
  }
  static void TearDownTestSuite() { delete dir_; }
  static test::TempDir* dir_;
};
test::TempDir* RecogniserTest::dir_ = nullptr;

TEST(WhisperParams, SetsExactlyTheDecodingChoices) {
  const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  whisper::Params p = whisper::whisper_params("de", std::string_view("a prompt"));
  const whisper_full_params& raw = p.raw();
  EXPECT_STREQ(raw.language, "de");
  EXPECT_STREQ(raw.initial_prompt, "a prompt");
  EXPECT_EQ(raw.greedy.best_of, 1);
  EXPECT_EQ(raw.n_threads, whisper::whisper_threads());
  EXPECT_TRUE(raw.no_context);
  EXPECT_TRUE(raw.no_timestamps);
  EXPECT_FALSE(raw.print_special || raw.print_progress || raw.print_realtime || raw.print_timestamps);
  EXPECT_EQ(raw.temperature_inc, 0.0f);
  // Untouched choices keep whisper.cpp's greedy defaults.
  EXPECT_EQ(raw.no_speech_thold, defaults.no_speech_thold);
  EXPECT_EQ(raw.single_segment, defaults.single_segment);
  EXPECT_EQ(raw.max_tokens, defaults.max_tokens);

  // A copy points at its own texts.
  std::optional<whisper::Params> copy;
  {
    whisper::Params original = whisper::whisper_params("fr", std::string_view(""));
    copy.emplace(original);
  }
  EXPECT_STREQ(copy->raw().language, "fr");
  EXPECT_STREQ(copy->raw().initial_prompt, "");

  EXPECT_EQ(whisper::whisper_params("auto", std::nullopt).raw().language, nullptr);
  EXPECT_EQ(whisper::whisper_params("auto", std::nullopt).raw().initial_prompt, nullptr);
  EXPECT_STREQ(whisper::whisper_params("Auto", std::nullopt).raw().language, "Auto");
  EXPECT_STREQ(whisper::whisper_params("auto ", std::nullopt).raw().language, "auto ");
}

TEST(WhisperThreads, TheAvailableParallelismAtMostSixDecidedOnce) {
  const struct {
    unsigned parallelism;
    int expected;
  } cases[] = {{0, 4}, {1, 1}, {2, 2}, {5, 5}, {6, 6}, {7, 6}, {16, 6}, {4096, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parallelism);
    EXPECT_EQ(whisper::threads_from_parallelism(c.parallelism), c.expected);
  }

  // This test keeps to one processor, so the count is the rule's for that.
  const int first = whisper::whisper_threads();
  EXPECT_EQ(first, whisper::threads_from_parallelism(platform::available_parallelism()));
  // Decided once: more processors later change nothing.
  cpu_set_t kept, all;
  ASSERT_EQ(sched_getaffinity(0, sizeof kept, &kept), 0);
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  const unsigned widened = platform::available_parallelism();
  const int again = whisper::whisper_threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof kept, &kept), 0);
  EXPECT_EQ(again, first) << "with " << widened << " processors";
}

TEST_F(RecogniserTest, TranscribesLikeWhisperCppCalledDirectly) {
  auto context = load_context(*dir_ / "model.bin");
  ASSERT_TRUE(context);
  auto state = whisper::State::create(context);
  ASSERT_TRUE(state);
  const std::vector<float> samples = speech();

  auto text = whisper::transcribe(*state, whisper::whisper_params("en", std::nullopt), samples);
  ASSERT_TRUE(text) << text.error();

  // The same decode straight through whisper.cpp, joined and trimmed.
  whisper_state* direct = whisper_init_state(context->get());
  whisper::Params params = whisper::whisper_params("en", std::nullopt);
  ASSERT_EQ(whisper_full_with_state(context->get(), direct, params.raw(), samples.data(),
                                    static_cast<int>(samples.size())),
            0);
  std::string joined;
  for (int i = 0; i < whisper_full_n_segments_from_state(direct); ++i) {
    joined += whisper_full_get_segment_text_from_state(direct, i);
  }
  whisper_free_state(direct);
  const auto first = joined.find_first_not_of(" \t\n");
  const auto last = joined.find_last_not_of(" \t\n");
  EXPECT_EQ(*text, first == std::string::npos ? "" : joined.substr(first, last - first + 1));

  auto empty = whisper::transcribe(*state, whisper::whisper_params("en", std::nullopt), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "whisper error: NoSamples");
}

TEST_F(RecogniserTest, WarmUpLogsItsDuration) {
  auto context = load_context(*dir_ / "model.bin");
  auto state = whisper::State::create(context);
  ASSERT_TRUE(state);
  testing::internal::CaptureStderr();
  whisper::warm_up(*state);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[whisper] warm-up took "), std::string::npos) << err;
}

class ModelLoaderTest : public ::testing::Test {
 protected:
  void load() {
    dictation::load_whisper_model(app_, app_->app_state.whisper_context, app_->app_state.whisper_state);
  }
  test::ScopedHome home_;
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
};

TEST_F(ModelLoaderTest, PublishesTheModelAndAnnouncesIt) {
  std::filesystem::create_directories(models::support_dir());
  fixtures::write_whisper_model(models::whisper_model_path());
  const auto before = *app_->app_state.last_model_use->lock();
  testing::internal::CaptureStderr();
  load();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(*app_->app_state.whisper_context->lock());
  EXPECT_TRUE(app_->app_state.whisper_state->lock()->has_value());
  EXPECT_EQ(app_->event_names(), std::vector<std::string>{"model-ready"});
  ASSERT_EQ(app_->tracked.size(), 1u);
  EXPECT_EQ(app_->tracked[0].first, "model_ready");
  EXPECT_NE(err.find("Whisper model ready in "), std::string::npos);
  // The load-time warm-up does not count as a use.
  EXPECT_EQ(*app_->app_state.last_model_use->lock(), before);
}

TEST_F(ModelLoaderTest, BrokenModelFilesFailWithInitError) {
  std::filesystem::create_directories(models::support_dir());
  fixtures::write_whisper_model(home_.home() / "good.bin");
  const std::string good = test::read_file(home_.home() / "good.bin");
  for (const std::string& content : {std::string(), good.substr(0, good.size() / 2)}) {
    SCOPED_TRACE(content.size());
    auto app = std::make_shared<test::FakeApp>();
    test::write_file(models::whisper_model_path(), content);
    testing::internal::CaptureStderr();
    dictation::load_whisper_model(app, app->app_state.whisper_context, app->app_state.whisper_state);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to load whisper model: InitError"), std::string::npos);
    ASSERT_EQ(app->event_names(), std::vector<std::string>{"model-load-error"});
    EXPECT_EQ(app->snapshot()[0].payload, "InitError");
    EXPECT_TRUE(app->tracked.empty());
    EXPECT_FALSE(*app->app_state.whisper_context->lock());
  }
}

TEST_F(ModelLoaderTest, WaitsForTheModelFileToAppear) {
  std::thread loader([&] { load(); });
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(app_->count("model-ready"), 0u);
  fixtures::write_whisper_model(home_.home() / "staged.bin");
  std::filesystem::create_directories(models::support_dir());
  std::filesystem::rename(home_.home() / "staged.bin", models::whisper_model_path());
  EXPECT_TRUE(app_->wait_for_event("model-ready", 1, 10s));
  loader.join();
}

}  // namespace
}  // namespace mirl
