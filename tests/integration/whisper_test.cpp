// The speech recogniser wrapper and the model-loading thread, on the tiny
// random-weight fixture model.

#include "dictation/whisper.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/app_state.h"
#include "dictation/audio.h"
#include "dictation/dictation.h"
#include "dictation/ggml_runtime.h"
#include "fixtures/fixtures.h"
#include "core/support_dir.h"
#include "models/model_load.h"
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

// A released state is made again by the next decode or warm-up, and decodes
// as before.
TEST_F(RecogniserTest, AReleasedStateIsMadeAgainWhenUsed) {
  auto context = load_context(*dir_ / "model.bin");
  auto state = whisper::State::create(context);
  ASSERT_TRUE(state);
  const std::vector<float> samples = speech();
  auto before = whisper::transcribe(*state, whisper::whisper_params("en", std::nullopt), samples);
  ASSERT_TRUE(before) << before.error();

  state->release();
  EXPECT_FALSE(state->resident());
  auto after = whisper::transcribe(*state, whisper::whisper_params("en", std::nullopt), samples);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, *before);
  EXPECT_TRUE(state->resident());

  state->release();
  whisper::warm_up(*state);
  EXPECT_TRUE(state->resident());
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

// The fixture with one 32-bit field of its header replaced; `field` counts
// from n_vocab (0) to ftype (10).
std::string with_header_field(std::string model, int field, std::int32_t value) {
  std::memcpy(model.data() + 4 + 4 * field, &value, sizeof value);
  return model;
}

// Each of these would load again, and fail again, at every start. Several of
// them whisper.cpp itself would not even refuse: it takes a file that stops
// after its vocabulary as an empty model, reads a short last tensor as if it
// were whole, and keeps reading a file cut inside its vocabulary for ever.
// Others end the process inside whisper.cpp (the header cases from the weight
// type on, measured): the layout check refuses them first, or this test would
// not get to its end.
TEST_F(ModelLoaderTest, BrokenModelFilesFailWithInitErrorAndAreRemoved) {
  std::filesystem::create_directories(models::support_dir());
  fixtures::write_whisper_model(home_.home() / "good.bin");
  fixtures::write_llama_model(home_.home() / "other.gguf");
  const std::string good = test::read_file(home_.home() / "good.bin");
  // The first tensor's header (dims, name length, type, 2 sizes) precedes its name.
  const std::size_t first_tensor = good.find("encoder.positional_embedding") - 20;
  const std::size_t vocabulary = 4 + 11 * 4 + 8 + 80 * 201 * 4 + 4;  // magic, header, mel filters, count
  enum Field { kVocab = 0, kAudioHeads = 3, kTextCtx = 5, kTextHeads = 7, kTextLayers = 8, kFtype = 10 };
  std::string transposed_filters = good;
  const std::int32_t filters[] = {201, 80};
  std::memcpy(transposed_filters.data() + 4 + 11 * 4, filters, sizeof filters);
  // The first tensor's name said to be longer than ggml keeps a name: by a
  // byte, and by a megabyte, which the file still holds.
  const auto with_first_name_length = [&](std::int32_t length) {
    std::string model = good;
    std::memcpy(model.data() + first_tensor + 4, &length, sizeof length);
    return model;
  };
  const struct {
    std::string what;
    std::string content;
    std::string why;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"the magic alone", good.substr(0, 4), "it ends inside its header"},
      {"cut inside the vocabulary", good.substr(0, vocabulary + 1000), "it ends inside its vocabulary"},
      {"no tensors", good.substr(0, first_tensor), "it ends before its first tensor"},
      {"half", good.substr(0, good.size() / 2), "it ends inside tensor '"},
      {"the last tensor short", good.substr(0, good.size() - 10), "it ends inside tensor 'decoder.ln.bias' (2"},
      {"a web page", "<!doctype html><title>Sign in</title>", "it is not a ggml model (no ggml magic)"},
      {"a GGUF model", test::read_file(home_.home() / "other.gguf"), "it is not a ggml model (no ggml magic)"},
      {"a second decoder layer in the header only", with_header_field(good, kTextLayers, 2),
       "it lacks 24 of the 74 tensors its header calls for"},
      {"weight type 999", with_header_field(good, kFtype, 999),
       "its header holds the weight type 999, which ggml does not know"},
      {"weight type 4", with_header_field(good, kFtype, 4), "its header holds the weight type 4, which"},
      {"a k-quant weight type on rows of 64", with_header_field(good, kFtype, GGML_FTYPE_MOSTLY_Q4_K),
       "has rows of 64 values, which its weight type q4_K cannot hold"},
      {"3 audio heads", with_header_field(good, kAudioHeads, 3), "its 3 audio heads do not divide its state of 64"},
      {"128 audio heads", with_header_field(good, kAudioHeads, 128), "its 128 audio heads do not divide"},
      {"1000 audio heads", with_header_field(good, kAudioHeads, 1000), "its 1000 audio heads do not divide"},
      {"3 text heads", with_header_field(good, kTextHeads, 3), "its 3 text heads do not divide its state of 64"},
      {"128 text heads", with_header_field(good, kTextHeads, 128), "its 128 text heads do not divide"},
      {"1000 text heads", with_header_field(good, kTextHeads, 1000), "its 1000 text heads do not divide"},
      {"a text context of 2^31-1", with_header_field(good, kTextCtx, INT32_MAX),
       "tensor 'decoder.positional_embedding' has the shape [64, 64, 1, 1], not [64, 2147483647, 1, 1]"},
      {"a text context of one token", with_header_field(good, kTextCtx, 1),
       "its text context of one token is too short to decode"},
      {"a vocabulary smaller than whisper's tokens", with_header_field(good, kVocab, 50000),
       "its vocabulary of 50000 tokens is smaller than whisper's 51864"},
      {"mel filters of another shape", transposed_filters, "its mel filters are 201x80, not 80x201"},
      {"a tensor name of 65 bytes", with_first_name_length(65), "a tensor has a name of 65 bytes"},
      {"a tensor name of a megabyte", with_first_name_length(1 << 20), "a tensor has a name of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = std::make_shared<test::FakeApp>();
    test::write_file(models::whisper_model_path(), c.content);
    testing::internal::CaptureStderr();
    dictation::load_whisper_model(app, app->app_state.whisper_context, app->app_state.whisper_state);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to load whisper model: InitError"), std::string::npos);
    ASSERT_EQ(app->event_names(), std::vector<std::string>{"model-load-error"});
    EXPECT_EQ(app->snapshot()[0].payload, "InitError");
    EXPECT_TRUE(app->tracked.empty());
    EXPECT_FALSE(*app->app_state.whisper_context->lock());
    // Gone, so that the next start downloads it again, and the log says why.
    EXPECT_FALSE(std::filesystem::exists(models::whisper_model_path()));
    EXPECT_FALSE(models::whisper_files_ready());
    EXPECT_NE(err.find("Removed ggml-large-v3-turbo.bin, which does not load ("), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    EXPECT_NE(err.find("); the next start downloads it again\n"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(models::support_dir() / models::kSpeechModelLoadingMarker));
  }
}

// whisper.cpp's log callback runs inside the load: the place to look at the
// disk then, or to end the process the way a crash inside whisper.cpp would.
std::atomic<bool> marker_seen_in_load{false};

bool loading_marker_present() {
  return std::filesystem::exists(models::support_dir() / models::kSpeechModelLoadingMarker);
}

void note_marker(ggml_log_level, const char*, void*) {
  if (loading_marker_present()) marker_seen_in_load = true;
}

void crash_inside_the_load(ggml_log_level, const char*, void*) {
  if (loading_marker_present()) std::abort();
}

class ScopedWhisperLog {
 public:
  explicit ScopedWhisperLog(ggml_log_callback callback) { whisper_log_set(callback, nullptr); }
  ~ScopedWhisperLog() { whisper_log_set(nullptr, nullptr); }
  ScopedWhisperLog(const ScopedWhisperLog&) = delete;
  ScopedWhisperLog& operator=(const ScopedWhisperLog&) = delete;
};

TEST_F(ModelLoaderTest, TheLoadIsMarkedOnDiskWhileWhisperReadsTheModel) {
  std::filesystem::create_directories(models::support_dir());
  fixtures::write_whisper_model(models::whisper_model_path());
  {
    ScopedWhisperLog log(note_marker);
    load();
  }
  EXPECT_TRUE(marker_seen_in_load);
  EXPECT_EQ(app_->event_names(), std::vector<std::string>{"model-ready"});
  EXPECT_FALSE(loading_marker_present());

  // A start after a load that finished keeps the model.
  testing::internal::CaptureStderr();
  models::review_interrupted_loads(*app_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::exists(models::whisper_model_path()));
}

// A crash inside the load says nothing certain about a file whose layout is
// sound: the next start loads it again. Only a second crash in a row during
// the load of the same file sets it aside for a new download; a load that
// ends normally in between starts the count again.
TEST_F(ModelLoaderTest, AProcessEndingTwiceInARowInsideTheLoadSetsTheModelAside) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's home
  std::filesystem::create_directories(models::support_dir());
  fixtures::write_whisper_model(models::whisper_model_path());
  const std::string model = test::read_file(models::whisper_model_path());
  load_ggml_backends();  // their log lines come before the load
  const auto crash_in_load = [this] {
    EXPECT_EXIT(
        {
          whisper_log_set(crash_inside_the_load, nullptr);
          load();
        },
        testing::KilledBySignal(SIGABRT), "");
    ASSERT_TRUE(loading_marker_present());
  };
  const auto next_start = [this] {
    testing::internal::CaptureStderr();
    models::review_interrupted_loads(*app_);
    return testing::internal::GetCapturedStderr();
  };
  const std::string again =
      "[startup] the program ended while it loaded ggml-large-v3-turbo.bin last time; loading it again\n";

  crash_in_load();
  EXPECT_EQ(next_start(), again);
  EXPECT_TRUE(test::read_file(models::whisper_model_path()) == model);
  load();  // ends normally: the count starts again
  EXPECT_EQ(app_->event_names(), std::vector<std::string>{"model-ready"});
  EXPECT_FALSE(loading_marker_present());

  crash_in_load();
  EXPECT_EQ(next_start(), again);
  EXPECT_TRUE(test::read_file(models::whisper_model_path()) == model);
  EXPECT_TRUE(app_->notifications.empty());

  crash_in_load();
  EXPECT_EQ(next_start(),
            "[startup] the program ended twice in a row while it loaded ggml-large-v3-turbo.bin; renamed it to "
            "ggml-large-v3-turbo.bin.broken to download it again\n");
  EXPECT_FALSE(models::whisper_files_ready());
  EXPECT_TRUE(test::read_file(models::support_dir() / "ggml-large-v3-turbo.bin.broken") == model);
  EXPECT_FALSE(loading_marker_present());
  EXPECT_EQ(app_->notifications, std::vector<std::string>{"Mirl ended twice while loading its speech model. The "
                                                          "file was set aside as ggml-large-v3-turbo.bin.broken and "
                                                          "is downloaded again."});
  EXPECT_EQ(next_start(), "");

  // The download brings the same file back, and its loads end the process
  // the same way: the machine, not the file, ends them. The file is held
  // back, neither loaded at start nor downloaded again, and the user hears
  // once why and what loads it again.
  const auto speech = models::speech_model(models::support_dir());
  test::write_file(models::whisper_model_path(), model);
  crash_in_load();
  EXPECT_EQ(next_start(), again);
  crash_in_load();
  const std::string held =
      ": the machine rather than the file ends the load. Kept it set aside as ggml-large-v3-turbo.bin.broken; it is "
      "neither loaded at start nor downloaded again until a dictation press asks for it\n";
  EXPECT_EQ(next_start(), "[startup] the program ended twice in a row while it loaded ggml-large-v3-turbo.bin, as it "
                          "did with the earlier ggml-large-v3-turbo.bin.broken" + held);
  EXPECT_TRUE(models::is_held_back(speech));
  EXPECT_FALSE(models::whisper_files_ready());
  EXPECT_TRUE(test::read_file(speech.set_aside()) == model);
  const std::string told = "Loading its speech model ends Mirl, likely for lack of memory. Mirl keeps it set aside as "
                           "ggml-large-v3-turbo.bin.broken and does not load it at start; a dictation press tries it "
                           "again.";
  EXPECT_EQ(app_->notifications.size(), 2u);
  EXPECT_EQ(app_->notifications.back(), told);
  EXPECT_EQ(next_start(), "");

  // Asked for, it is put back; a load that ends the process again holds it
  // back at once, and one that succeeds ends the holding.
  ASSERT_TRUE(models::put_back(speech));
  crash_in_load();
  EXPECT_EQ(next_start(), "[startup] the program ended again while it loaded ggml-large-v3-turbo.bin" + held);
  EXPECT_TRUE(models::is_held_back(speech));
  EXPECT_EQ(app_->notifications.size(), 3u);
  ASSERT_TRUE(models::put_back(speech));
  EXPECT_FALSE(models::is_held_back(speech));
  load();
  EXPECT_EQ(app_->count("model-ready"), 2u);
  EXPECT_FALSE(std::filesystem::exists(speech.held_back));
  EXPECT_TRUE(test::read_file(models::whisper_model_path()) == model);
}

// Two programs on one support folder (the second one started without the
// single-instance lock): the marker of the other one's load, still running,
// is not a crash of this one's. Once that program has died inside the load,
// its marker counts as usual.
TEST_F(ModelLoaderTest, TheMarkerOfAnotherRunningProgramsLoadIsLeftAlone) {
  std::filesystem::create_directories(models::support_dir());
  fixtures::write_whisper_model(models::whisper_model_path());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    const models::LoadMarker loading(models::speech_model(models::support_dir()));
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  const std::string marker = test::read_file(models::support_dir() / models::kSpeechModelLoadingMarker);

  testing::internal::CaptureStderr();
  models::review_interrupted_loads(*app_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(test::read_file(models::support_dir() / models::kSpeechModelLoadingMarker), marker);

  kill(other, SIGKILL);
  ASSERT_EQ(waitpid(other, nullptr, 0), other);
  testing::internal::CaptureStderr();
  models::review_interrupted_loads(*app_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[startup] the program ended while it loaded ggml-large-v3-turbo.bin last time; loading it again\n");
  EXPECT_TRUE(std::filesystem::exists(models::whisper_model_path()));
}

// After an interrupted load the layout check decides first: a broken file
// goes at once, so that the start that found it downloads it again; the
// summary model is judged the same way.
TEST_F(ModelLoaderTest, AnInterruptedLoadOfABrokenFileRemovesItAtTheNextStart) {
  std::filesystem::create_directories(models::support_dir());
  fixtures::write_whisper_model(home_.home() / "good.bin");
  const std::string good = test::read_file(home_.home() / "good.bin");
  test::write_file(models::whisper_model_path(), good.substr(0, good.size() / 2));
  test::write_file(models::summary_model_path(), "<!doctype html>");
  for (const auto marker : {models::kSpeechModelLoadingMarker, models::kSummaryModelLoadingMarker}) {
    test::write_file(models::support_dir() / marker, "loading\n");
  }
  testing::internal::CaptureStderr();
  models::review_interrupted_loads(*app_);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[startup] the program ended while it loaded ggml-large-v3-turbo.bin last time, and it does "
                     "not load (it ends inside tensor '"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[startup] the program ended while it loaded Llama-3.2-1B-Instruct-Q4_K_M.gguf last time, and "
                     "it does not load (it is not a GGUF file); removed it to download it again\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(models::all_models_ready());
  EXPECT_FALSE(std::filesystem::exists(models::summary_model_path()));
  EXPECT_FALSE(loading_marker_present());
  EXPECT_TRUE(app_->notifications.empty());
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

// The loading thread does not give up after a failed load: the file that
// failed is not tried again, but the one a retry puts in its place is.
TEST_F(ModelLoaderTest, AfterAFailedLoadTheNextFileIsLoaded) {
  std::filesystem::create_directories(models::support_dir());
  test::write_file(models::whisper_model_path(), "<!doctype html>");
  std::thread loader([&] {
    dictation::run_model_loader(app_, app_->app_state.whisper_context, app_->app_state.whisper_state);
  });
  ASSERT_TRUE(app_->wait_for_event("model-load-error", 1, 10s));
  EXPECT_TRUE(app_->app_state.speech_model_load_failed->load());
  fixtures::write_whisper_model(home_.home() / "staged.bin");
  std::filesystem::rename(home_.home() / "staged.bin", models::whisper_model_path());
  ASSERT_TRUE(app_->wait_for_event("model-ready", 1, 10s));
  loader.join();
  EXPECT_EQ(app_->event_names(), (std::vector<std::string>{"model-load-error", "model-loading", "model-ready"}));
  EXPECT_FALSE(app_->app_state.speech_model_load_failed->load());
}

}  // namespace
}  // namespace mirl
