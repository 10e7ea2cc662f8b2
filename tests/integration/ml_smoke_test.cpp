// The fixture models load and run through the real whisper.cpp and llama.cpp
// of the build: proof that the libraries, their backends and the fixtures fit
// together.

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <llama-cpp.h>
#include <llama.h>
#include <whisper.h>

#include "dictation/ggml_runtime.h"
#include "fixtures/fixtures.h"
#include "support/test_support.h"

namespace {

// Decodes keep to one processor (see keep_to_one_processor).
const bool kept_to_one_processor = (mirl::test::keep_to_one_processor(), true);

using ::testing::ElementsAreArray;

constexpr const char* kWordStart = "\xE2\x96\x81";  // "▁"

// Only errors reach the test output: the load reports would bury failures.
void errors_only(ggml_log_level level, const char* text, void* /*user_data*/) {
  // Every level below error, including the load reports, is dropped; the text is printed
  // unchanged, so whatever line ending it carries reaches stderr as is.
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Each test gets its own fixture instance and so its own temporary directory, while the backend
// loading and log filtering below run once for the whole suite, before the first test loads any
// model.
class MlSmokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mirl::load_ggml_backends();
    whisper_log_set(errors_only, nullptr);
    llama_log_set(errors_only, nullptr);
  }

  // Fresh per test, so tests can reuse file names such as "llama.gguf" without seeing each other's
  // output.
  mirl::test::TempDir dir_;
};

TEST_F(MlSmokeTest, FixturesAreTheSameFileForTheSameSeed) {
  using mirl::fixtures::write_llama_model;
  using mirl::fixtures::write_whisper_model;
  // Two writes with seed 7 and one with seed 8 per format: equal bytes for the pair and different
  // bytes for the third show that the file depends on the seed and on nothing else that changes
  // between calls.
  write_whisper_model(dir_ / "w1.bin", {.seed = 7});
  write_whisper_model(dir_ / "w2.bin", {.seed = 7});
  write_whisper_model(dir_ / "w3.bin", {.seed = 8});
  write_llama_model(dir_ / "l1.gguf", {.seed = 7});
  write_llama_model(dir_ / "l2.gguf", {.seed = 7});
  write_llama_model(dir_ / "l3.gguf", {.seed = 8});
  // Compared as booleans: printing megabytes of model on failure helps no one.
  const auto same = [&](const char* a, const char* b) {
    return mirl::test::read_file(dir_ / a) == mirl::test::read_file(dir_ / b);
  };

  EXPECT_TRUE(same("w1.bin", "w2.bin"));
  EXPECT_FALSE(same("w1.bin", "w3.bin"));
  EXPECT_TRUE(same("l1.gguf", "l2.gguf"));
  EXPECT_FALSE(same("l1.gguf", "l3.gguf"));
}

// whisper.cpp

struct WhisperContextDeleter {
  // Custom deleters let unique_ptr free contexts and states on every exit, including thrown
  // exceptions and failed ASSERTs that return early.
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
struct WhisperStateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};
using WhisperContextPtr = std::unique_ptr<whisper_context, WhisperContextDeleter>;
using WhisperStatePtr = std::unique_ptr<whisper_state, WhisperStateDeleter>;

// The context is created without a state and kept on the CPU; a failed load yields a null pointer,
// which callers check before use.
WhisperContextPtr load_whisper(const std::filesystem::path& model) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  return WhisperContextPtr(whisper_init_from_file_with_params_no_state(model.c_str(), params));
}

// One second of a 440 Hz tone at 16 kHz.
std::vector<float> tone() {
  // WHISPER_SAMPLE_RATE samples make exactly one second; at 16000, sample 4000 has phase
  // 2π·440·4000/16000 = 220π, and the 0.1 amplitude keeps every sample well inside [-1, 1].
  std::vector<float> samples(WHISPER_SAMPLE_RATE);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) /
                                                    WHISPER_SAMPLE_RATE));
  }
  return samples;
}

// Greedy decoding of `audio` on a fresh state; the text of all segments.
std::string transcribe(whisper_context* ctx, const std::vector<float>& audio) {
  // A new state per call means two transcriptions share no decoder memory, which is what lets the
  // test compare them as independent runs.
  WhisperStatePtr state(whisper_init_state(ctx));
  if (!state) throw std::runtime_error("whisper_init_state failed");
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.language = "en";
  // Non-speech tokens are suppressed so the output holds only text tokens.
  params.suppress_nst = true;
  const int status = whisper_full_with_state(ctx, state.get(), params, audio.data(), static_cast<int>(audio.size()));
  if (status != 0) throw std::runtime_error("whisper_full_with_state returned " + std::to_string(status));
  std::string text;
  // Segment texts are joined with no separator; zero segments give an empty string.
  for (int i = 0; i < whisper_full_n_segments_from_state(state.get()); ++i) {
    text += whisper_full_get_segment_text_from_state(state.get(), i);
  }
  return text;
}

// The bool parameter selects between the English-only and the multilingual fixture vocabulary.
class WhisperFixtureTest : public MlSmokeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WhisperFixtureTest, LoadsAndTranscribesOneSecond) {
  const bool multilingual = GetParam();
  const auto path = dir_ / "whisper.bin";
  mirl::fixtures::write_whisper_model(path, {.multilingual = multilingual});

  const WhisperContextPtr ctx = load_whisper(path);
  ASSERT_NE(ctx, nullptr);
  // The multilingual vocabulary is one token larger, 51865 against 51864, and
  // whisper_is_multilingual must agree with the flag.
  EXPECT_EQ(whisper_n_vocab(ctx.get()), multilingual ? 51865 : 51864);
  EXPECT_EQ(whisper_is_multilingual(ctx.get()) != 0, multilingual);
  // 1500 audio positions matches whisper's 30-second encoder window; the text context of 64 is the
  // fixture's own small size.
  EXPECT_EQ(whisper_n_audio_ctx(ctx.get()), 1500);
  EXPECT_EQ(whisper_n_text_ctx(ctx.get()), 64);

  const std::vector<float> audio = tone();
  const std::string text = transcribe(ctx.get(), audio);
  // Every text token of the fixture is printable ASCII.
  for (char c : text) EXPECT_TRUE(c >= ' ' && c <= '~') << "byte " << static_cast<int>(c) << " in " << text;
  // A second run on a fresh state must give the same text, so greedy decoding of the fixture is
  // deterministic.
  EXPECT_EQ(transcribe(ctx.get(), audio), text);
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, WhisperFixtureTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           // Names the instances "Multilingual" and "English" instead of the
                           // default numeric suffixes.
                           return param.param ? "Multilingual" : "English";
                         });

// llama.cpp

llama_model_ptr load_llama(const std::filesystem::path& model) {
  llama_model_params params = llama_model_default_params();
  // Replacing the default callback silences llama.cpp's progress output; returning true lets the
  // load continue, whereas false would abort it.
  params.progress_callback = [](float /*progress*/, void* /*user_data*/) { return true; };
  return llama_model_ptr(llama_model_load_from_file(model.c_str(), params));
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool add_special) {
  const auto length = static_cast<int32_t>(text.size());
  // The first call has no buffer and returns the negated token count, so "-(-7)" gives 7; the
  // final true parses control tokens such as "<|eot_id|>" as single tokens, and add_special
  // decides whether BOS is prepended.
  const int32_t count = -llama_tokenize(vocab, text.data(), length, nullptr, 0, add_special, true);
  std::vector<llama_token> tokens(static_cast<std::size_t>(count));
  // The second call must fill exactly the size measured by the first; any other result throws.
  if (llama_tokenize(vocab, text.data(), length, tokens.data(), count, add_special, true) != count) {
    throw std::runtime_error("cannot tokenize " + text);
  }
  return tokens;
}

std::string piece(const llama_vocab* vocab, llama_token token) {
  char buffer[128];
  // Special tokens are rendered as their text; a negative length means the piece did not fit in
  // 128 bytes.
  const int32_t length = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, true);
  if (length < 0) throw std::runtime_error("cannot render token " + std::to_string(token));
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Feeds `prompt` and samples `count` tokens greedily on a fresh context.
std::vector<llama_token> generate(llama_model* model, const std::string& prompt, int count) {
  llama_context_params params = llama_context_default_params();
  // 256 positions bound the prompt plus every generated token, since all share one context.
  params.n_ctx = 256;
  params.n_batch = 256;
  params.n_threads = 2;
  params.n_threads_batch = 2;
  const llama_context_ptr ctx(llama_init_from_model(model, params));
  if (!ctx) throw std::runtime_error("llama_init_from_model failed");
  const llama_sampler_ptr sampler(llama_sampler_init_greedy());

  std::vector<llama_token> input = tokenize(llama_model_get_vocab(model), prompt, true);
  std::vector<llama_token> output;
  for (int i = 0; i < count; ++i) {
    // The first pass decodes the whole prompt; later passes decode only the last sampled token,
    // relying on the context's cache to hold the history.
    if (llama_decode(ctx.get(), llama_batch_get_one(input.data(), static_cast<int32_t>(input.size()))) != 0) {
      throw std::runtime_error("llama_decode failed");
    }
    // Index -1 samples from the logits of the last token in the batch; the greedy sampler takes
    // the highest one.
    output.push_back(llama_sampler_sample(sampler.get(), ctx.get(), -1));
    input = {output.back()};
  }
  return output;
}

TEST_F(MlSmokeTest, LlamaFixtureLoadsWithItsShapeAndVocabulary) {
  const auto path = dir_ / "llama.gguf";
  // A non-default context length checks that the writer's value reaches n_ctx_train.
  mirl::fixtures::write_llama_model(path, {.context_length = 4096});
  const llama_model_ptr model = load_llama(path);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(llama_model_n_ctx_train(model.get()), 4096);
  EXPECT_EQ(llama_model_n_embd(model.get()), 64);
  EXPECT_EQ(llama_model_n_layer(model.get()), 2);
  EXPECT_EQ(llama_model_n_head(model.get()), 4);
  // Four query heads share two key/value heads.
  EXPECT_EQ(llama_model_n_head_kv(model.get()), 2);

  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  EXPECT_EQ(llama_vocab_type(vocab), LLAMA_VOCAB_TYPE_SPM);
  const std::vector<std::string> words = mirl::fixtures::llama_fixture_words();
  EXPECT_GT(words.size(), 200u);
  // The token count follows from the fixture's word list plus fixed groups of 3, 256 and 3 further
  // tokens, so a change to either side shows up here.
  EXPECT_EQ(llama_vocab_n_tokens(vocab), static_cast<int32_t>(words.size()) + 3 + 256 + 3);
  EXPECT_TRUE(llama_vocab_is_eog(vocab, llama_vocab_eot(vocab)));
  EXPECT_EQ(piece(vocab, llama_vocab_eot(vocab)), "<|eot_id|>");
}

TEST_F(MlSmokeTest, LlamaFixtureTokenizesChatFramesAndWords) {
  const auto path = dir_ / "llama.gguf";
  mirl::fixtures::write_llama_model(path);
  const llama_model_ptr model = load_llama(path);
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  // The control tokens are single tokens, and the text between them survives
  // the round trip (the newlines through byte fallback).
  const std::string frame = "<|start_header_id|>user<|end_header_id|>\n\nHello world<|eot_id|>";
  const std::vector<llama_token> tokens = tokenize(vocab, frame, true);
  ASSERT_GE(tokens.size(), 5u);
  // add_special prepends BOS, so the first control token sits at index 1 and the rendering loop
  // skips index 0.
  EXPECT_EQ(tokens.front(), llama_vocab_bos(vocab));
  EXPECT_EQ(piece(vocab, tokens[1]), "<|start_header_id|>");
  EXPECT_EQ(tokens.back(), llama_vocab_eot(vocab));
  std::string rendered;
  for (std::size_t i = 1; i < tokens.size(); ++i) rendered += piece(vocab, tokens[i]);
  EXPECT_EQ(rendered, frame);

  // Each word piece, written with a space for its "▁", is one token, also
  // when the words follow each other.
  std::string sentence;
  std::size_t word_count = 0;
  for (const std::string& word : mirl::fixtures::llama_fixture_words()) {
    // Only pieces that begin a word are tested; continuation pieces are skipped.
    if (!word.starts_with(kWordStart)) continue;
    // Built in place: GCC 12's -O3 takes " " + substr for an overlapping copy.
    std::string text(" ");
    // Appends from the marker's byte length, three in UTF-8, so "▁hello" becomes " hello".
    text.append(word, std::string(kWordStart).size());
    EXPECT_EQ(tokenize(vocab, text, false).size(), 1u) << text;
    sentence += text;
    ++word_count;
  }
  // The whole sentence must give exactly one token per word, so no merge crosses a word boundary.
  EXPECT_EQ(tokenize(vocab, sentence, false).size(), word_count);
}

TEST_F(MlSmokeTest, LlamaFixtureGeneratesTheSameTokensForTheSameSeed) {
  mirl::fixtures::write_llama_model(dir_ / "a.gguf", {.seed = 3});
  mirl::fixtures::write_llama_model(dir_ / "b.gguf", {.seed = 3});
  const llama_model_ptr a = load_llama(dir_ / "a.gguf");
  const llama_model_ptr b = load_llama(dir_ / "b.gguf");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  const std::string prompt = "<|start_header_id|>user<|end_header_id|>\n\nwrite a note<|eot_id|>";
  const std::vector<llama_token> first = generate(a.get(), prompt, 8);
  // Separately written and loaded models with the same seed must generate the same eight tokens in
  // order.
  EXPECT_THAT(generate(b.get(), prompt, 8), ElementsAreArray(first));

  // Greedy output is ordinary pieces: readable words, never stray bytes.
  const llama_vocab* vocab = llama_model_get_vocab(a.get());
  for (llama_token token : first) {
    ASSERT_GE(token, 0);
    ASSERT_LT(token, llama_vocab_n_tokens(vocab));
    // Control and byte tokens carry other attributes, so every generated token must be an ordinary
    // piece.
    EXPECT_EQ(llama_vocab_get_attr(vocab, token), LLAMA_TOKEN_ATTR_NORMAL) << piece(vocab, token);
  }
}

}  // namespace
