// The summary model on the tiny random-weight llama fixture: loading and the
// backend it owns, the prompt limits, completions and summaries, and the
// pure pieces of a completion (streaming UTF-8, transcript splitting).

#include <malloc.h>
#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <llama-cpp.h>
#include <llama.h>

#include "core/text.h"
#include "dictation/ggml_runtime.h"
#include "fixtures/fixtures.h"
#include "meeting/summarizer.h"
#include "models/models.h"
#include "support/test_support.h"

namespace mirl::summarizer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Streaming UTF-8

struct DecoderCase {
  const char* name;
  std::vector<std::string> slices;
  std::vector<std::string> outputs;  // what each push yields
};
void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }


class Utf8StreamDecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(Utf8StreamDecoderTest, YieldsCompleteCharactersOnly) {
  detail::Utf8StreamDecoder decoder;
  std::vector<std::string> outputs;
  for (const std::string& slice : GetParam().slices) outputs.push_back(decoder.push(slice));
  EXPECT_THAT(outputs, ElementsAreArray(GetParam().outputs));
}

INSTANTIATE_TEST_SUITE_P(
    Slices, Utf8StreamDecoderTest,
    ::testing::Values(
        DecoderCase{"OneByteAtATime", {"\xE2", "\x80", "\x94"}, {"", "", "\u2014"}},
        DecoderCase{"SplitInsideText", {"a\xE2\x80", "\x94" "b"}, {"a", "\u2014b"}},
        DecoderCase{"FourBytes", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\U0001F600!"}},
        DecoderCase{"InvalidLead", {"x\xFFy"}, {"x\uFFFDy"}},
        DecoderCase{"StrayContinuation", {"\x80", "ok"}, {"\uFFFD", "ok"}},
        DecoderCase{"BrokenByTheNextSlice", {"\xE2\x80", "A"}, {"", "\uFFFDA"}},
        DecoderCase{"OverlongAndSurrogateAreNotHeld", {"\xC0\xAF", "\xED\xA0"}, {"\uFFFD\uFFFD", "\uFFFD\uFFFD"}},
        DecoderCase{"IncompleteTailStaysHeld", {"ok\xE2\x80"}, {"ok"}}),
    [](const ::testing::TestParamInfo<DecoderCase>& param) { return std::string(param.param.name); });

// Transcript splitting

struct SplitCase {
  const char* name;
  std::string transcript;
  std::size_t token_count;
  std::vector<std::string> pieces;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }


class SplitTranscriptTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTranscriptTest, CutsIntoPieces) {
  const SplitCase& c = GetParam();
  const std::vector<std::string_view> pieces = detail::split_transcript(c.transcript, c.token_count);
  EXPECT_THAT(std::vector<std::string>(pieces.begin(), pieces.end()), ElementsAreArray(c.pieces));
}

constexpr std::size_t kChunk = SUMMARY_CHUNK_TOKENS;

INSTANTIATE_TEST_SUITE_P(
    Transcripts, SplitTranscriptTest,
    ::testing::Values(
        // 19 bytes in two pieces of at most 10, cut at the last space.
        SplitCase{"AtTheLastSpace", "aaaa bbbb cccc dddd", 2 * kChunk, {"aaaa bbbb", "cccc dddd"}},
        // One token over the limit makes two pieces; outer and cut spaces go.
        SplitCase{"OneTokenOverTheLimit", "  one two  ", kChunk + 1, {"one", "two"}},
        SplitCase{"InsideAWordWithoutSpace", "abcdefghij", 2 * kChunk, {"abcde", "fghij"}},
        // Five two-byte characters, pieces of at most 5 bytes: three pieces.
        SplitCase{"AtCharacterBoundaries", "\u00e9\u00e9\u00e9\u00e9\u00e9", 2 * kChunk,
                  {"\u00e9\u00e9", "\u00e9\u00e9", "\u00e9"}},
        SplitCase{"AtUnicodeWhiteSpace", "ab\u00a0cdef", 2 * kChunk, {"ab", "cdef"}},
        SplitCase{"IdeographicSpaceAfterTheCut", "ab\u3000cd", 2 * kChunk, {"ab", "cd"}},
        SplitCase{"NonSpaceLettersAreNotCuts", "x\u00e9\u00e9\u00e9y", 2 * kChunk, {"x\u00e9", "\u00e9\u00e9", "y"}},
        // The cut is at the last white space only: the one before it stays.
        SplitCase{"LineBreaksAreWhiteSpace", "one\ntwo\r\nthree", 2 * kChunk, {"one", "two\r", "three"}},
        // A piece length inside the first character still takes it whole.
        SplitCase{"LimitInsideTheFirstCharacter", "\u00e9a", 3 * kChunk, {"\u00e9", "a"}}),
    [](const ::testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.name); });

// The model

constexpr const char* kWordStart = "\xE2\x96\x81";  // "▁"

// The model's own tokenizer, to check the token counts the tests build.
class Vocabulary {
 public:
  explicit Vocabulary(const std::filesystem::path& model) {
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    params.progress_callback = [](float, void*) { return true; };
    model_.reset(llama_model_load_from_file(model.c_str(), params));
  }
  const llama_vocab* get() const { return llama_model_get_vocab(model_.get()); }

  std::vector<llama_token> tokenize(const std::string& text, bool add_special) const {
    const auto length = static_cast<std::int32_t>(text.size());
    const std::int32_t count = -llama_tokenize(get(), text.data(), length, nullptr, 0, add_special, true);
    std::vector<llama_token> tokens(static_cast<std::size_t>(count));
    llama_tokenize(get(), text.data(), length, tokens.data(), count, add_special, true);
    return tokens;
  }

 private:
  llama_model_ptr model_;
};

// Turns off the start token in a fixture file: the GGUF bool value follows
// its key and the 4-byte type.
void disable_start_token(const std::filesystem::path& model) {
  std::string bytes = test::read_file(model);
  const std::string key = "tokenizer.ggml.add_bos_token";
  const std::size_t at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::size_t value = at + key.size() + 4;
  ASSERT_EQ(bytes[value - 4], 7) << "not a GGUF bool";
  ASSERT_EQ(bytes[value], 1);
  bytes[value] = 0;
  test::write_file(model, bytes);
}

// Heap bytes in use, mapped chunks included.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

class SummarizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::keep_to_one_processor();
    load_ggml_backends();
    model_dir_ = std::make_unique<test::TempDir>();
    // Room for the largest prompt and its answer.
    fixtures::write_llama_model(model_path(model_dir_->path()), {.seed = 5, .context_length = 16384});
  }
  static void TearDownTestSuite() { model_dir_.reset(); }

  static std::filesystem::path model_path(const std::filesystem::path& dir) {
    return dir / models::SUMMARY_MODEL_FILE;
  }
  static const std::filesystem::path& model_dir() { return model_dir_->path(); }

  static std::optional<SummarizerState> load_fixture() {
    std::optional<SummarizerState> state = SummarizerState::load(model_dir());
    EXPECT_TRUE(state.has_value());
    return state;
  }

  // `count` tokens of fixture words, written so each is one token.
  static std::string words(std::size_t count) {
    std::vector<std::string> pieces;
    for (const std::string& word : fixtures::llama_fixture_words()) {
      if (!word.starts_with(kWordStart) || word.size() <= 4) continue;
      // Built in place: GCC 12's -O3 takes " " + substr for an overlapping copy.
      std::string piece(" ");
      pieces.push_back(piece.append(word, 3));
    }
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += pieces[i % pieces.size()];
    return text;
  }

  test::TempDir dir_;

 private:
  static inline std::unique_ptr<test::TempDir> model_dir_;
};

TEST_F(SummarizerTest, MissingModelIsSilent) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(SummarizerState::load(dir_.path()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SummarizerTest, TheLoadedStateOwnsTheBackend) {
  // A model llama.cpp refuses (its rotary dimensions do not fit its heads):
  // one line of ours, none of llama.cpp's, and the file stays.
  fixtures::write_llama_model(model_path(dir_.path()), {.metadata = {{"llama.rope.dimension_count", 1000}}});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(SummarizerState::load(dir_.path()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[summary] model load failed: llama.cpp could not load " + model_path(dir_.path()).string() + "\n");
  EXPECT_TRUE(std::filesystem::exists(model_path(dir_.path())));

  // The failed load released the backend again.
  std::optional<SummarizerState> state = load_fixture();
  ASSERT_TRUE(state.has_value());

  // While a state holds the backend, no second one can start it.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(SummarizerState::load(model_dir()).has_value());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("[summary] backend init failed: "));

  // A moved state keeps it; destroying the holder frees it.
  SummarizerState moved = std::move(*state);
  state.reset();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(SummarizerState::load(model_dir()).has_value());
  ::testing::internal::GetCapturedStderr();
  { const SummarizerState released = std::move(moved); }
  EXPECT_TRUE(SummarizerState::load(model_dir()).has_value());
}

// Hyperparameters llama.cpp ends the process on (measured: the block counts
// 0, 513 and 1000 and the expert counts fail its assertions), and block counts
// that do not match the tensors (refused by llama.cpp, as broken): the layout
// check refuses them, and the file goes. In this process: any of them that got
// through would end the test.
TEST_F(SummarizerTest, ModelsLlamaCannotLoadAreRefusedWithoutEndingTheProcess) {
  const struct {
    std::vector<std::pair<std::string, std::uint32_t>> metadata;
    std::string why;
  } cases[] = {
      {{{"llama.block_count", 1000}}, "its block count of 1000 is outside llama.cpp's 1 to 512"},
      {{{"llama.block_count", 513}}, "its block count of 513 is outside"},
      {{{"llama.block_count", 0}}, "its block count of 0 is outside"},
      {{{"llama.block_count", 3}}, "it has no tensors for block 2 of its 3"},
      {{{"llama.block_count", 1}}, "it holds tensor 'blk.1."},
      {{{"llama.expert_used_count", 2}}, "it uses 2 experts per token but has 0"},
      {{{"llama.expert_count", 2}}, "it has 2 experts but uses none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fixtures::write_llama_model(model_path(dir_.path()), {.metadata = c.metadata});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(SummarizerState::load(dir_.path()).has_value());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, StartsWith("[summary] model load failed: " + c.why));
    EXPECT_THAT(log, EndsWith("; removed " + std::string(models::SUMMARY_MODEL_FILE) + " to download it again\n"));
    EXPECT_FALSE(std::filesystem::exists(model_path(dir_.path())));
  }
}

TEST_F(SummarizerTest, PromptLimitCountsTheStartToken) {
  const Vocabulary vocab(model_path(model_dir()));
  const std::string largest = words(SUMMARY_MAX_PROMPT_TOKENS - 1);
  const std::string too_long = largest + words(1);
  ASSERT_EQ(vocab.tokenize(largest, true).size(), SUMMARY_MAX_PROMPT_TOKENS);
  ASSERT_EQ(vocab.tokenize(too_long, true).size(), SUMMARY_MAX_PROMPT_TOKENS + 1);

  std::optional<SummarizerState> state = load_fixture();
  ASSERT_TRUE(state.has_value());
  const Expected<std::string> accepted = state->complete(largest);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_FALSE(accepted->empty());
  const Expected<std::string> refused = state->complete(too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Transcript too long for summary model context window");
}

// With the start token, which every model in use adds, no prompt is empty.
TEST_F(SummarizerTest, PromptWithoutTokensIsRefused) {
  const std::filesystem::path model = model_path(dir_.path());
  std::filesystem::copy_file(model_path(model_dir()), model);
  disable_start_token(model);
  std::optional<SummarizerState> state = SummarizerState::load(dir_.path());
  ASSERT_TRUE(state.has_value());
  const Expected<std::string> empty = state->complete("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Empty prompt");
}

TEST_F(SummarizerTest, CompletionIsGreedyAndReleasesItsResources) {
  std::optional<SummarizerState> state = load_fixture();
  ASSERT_TRUE(state.has_value());
  const std::string prompt = chat_prompt(NOTES_INSTRUCTION, "we will send the notes tomorrow");
  const Expected<std::string> first = state->complete(prompt);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->empty());
  EXPECT_TRUE(text::is_valid_utf8(*first));

  // Every completion builds and frees its own context, batch and sampler:
  // repeating one neither changes its answer nor keeps memory.
  const std::size_t before = heap_in_use();
  for (int i = 0; i < 4; ++i) {
    const Expected<std::string> again = state->complete(prompt);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *first);
  }
  // The slack covers the allocator's per-thread caches; a leaked context is
  // megabytes, a leaked batch of 512 tokens tens of kilobytes per call.
  EXPECT_LT(heap_in_use(), before + 8192);
}

TEST_F(SummarizerTest, GenerateOnAShortTranscriptIsDeterministic) {
  std::optional<SummarizerState> state = load_fixture();
  ASSERT_TRUE(state.has_value());
  const std::string transcript = "We will send the notes tomorrow. Please write the draft first.";
  const Expected<Summary> first = state->generate(transcript);
  const Expected<Summary> second = state->generate(transcript);
  ASSERT_EQ(first.has_value(), second.has_value());
  if (!first) {
    EXPECT_EQ(first.error(), "Model produced empty output");
    EXPECT_EQ(second.error(), first.error());
    return;
  }
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(first->first.empty() && first->second.empty());
  // The answer went through the parser.
  EXPECT_EQ(parse_summary_output("SUMMARY:\n" + first->first + "\nACTION ITEMS:\n" + first->second), *first);
}

TEST_F(SummarizerTest, TokenPiecesOfASplitCharacterDecodeWhole) {
  const Vocabulary vocab(model_path(model_dir()));
  // No piece of the vocabulary holds an em dash: byte fallback spells it.
  const std::vector<llama_token> tokens = vocab.tokenize("\u2014", false);
  ASSERT_EQ(tokens.size(), 3u);
  detail::Utf8StreamDecoder decoder;
  std::vector<std::string> outputs;
  for (llama_token token : tokens) {
    const Expected<std::string> piece = detail::token_piece(vocab.get(), token);
    ASSERT_TRUE(piece.has_value()) << piece.error();
    EXPECT_EQ(piece->size(), 1u);
    outputs.push_back(decoder.push(*piece));
  }
  EXPECT_THAT(outputs, ElementsAre("", "", "\u2014"));

  // Control tokens render as their text, longer ones too.
  EXPECT_EQ(detail::token_piece(vocab.get(), llama_vocab_eot(vocab.get())), "<|eot_id|>");
  const std::vector<llama_token> header = vocab.tokenize("<|start_header_id|>", false);
  ASSERT_EQ(header.size(), 1u);
  EXPECT_EQ(detail::token_piece(vocab.get(), header[0]), "<|start_header_id|>");
}

}  // namespace
}  // namespace mirl::summarizer
