// The local language model that writes meeting summaries and action items
// (llama.cpp), and the parser of its answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"

struct llama_model;
struct llama_vocab;

namespace mirl::models {
class LoadMarker;
}

namespace mirl::summarizer {

inline constexpr std::size_t SUMMARY_CHUNK_TOKENS = 15360;
inline constexpr std::size_t SUMMARY_MAX_PROMPT_TOKENS = 15616;
inline constexpr std::size_t SUMMARY_MAX_NEW_TOKENS = 768;
inline constexpr std::size_t SUMMARY_BATCH_TOKENS = 512;

extern const std::string_view NOTES_INSTRUCTION;
extern const std::string_view SUMMARY_INSTRUCTION;

// The chat frame around an instruction and a text.
std::string chat_prompt(std::string_view instruction, std::string_view text);

// (summary, action_items)
using Summary = std::pair<std::string, std::string>;

// The loaded model with its initialised backend.
class SummarizerState {
 public:
  // dir/SUMMARY_MODEL_FILE; nullopt (the reason on standard error) when it is
  // missing or not usable.
  static std::optional<SummarizerState> load(const std::filesystem::path& dir);
  ~SummarizerState();
  SummarizerState(SummarizerState&& other) noexcept;
  SummarizerState& operator=(SummarizerState&& other) noexcept;
  SummarizerState(const SummarizerState&) = delete;
  SummarizerState& operator=(const SummarizerState&) = delete;

  // One greedy completion of the prompt (untrimmed).
  Expected<std::string> complete(std::string_view prompt);
  // A transcript to its summary and action items.
  Expected<Summary> generate(std::string_view transcript);

 private:
  SummarizerState(llama_model* model, std::unique_ptr<models::LoadMarker> first_use);
  Expected<Summary> summarize(std::string_view transcript);
  // Gives the load's marker up; `well`: the first context was made and the
  // first prompt decoded.
  void end_first_use(bool well);

  llama_model* model_ = nullptr;
  // The load's marker, kept through the first context and the decodes of the
  // first prompt (where a crafted file can still end the process, and where
  // a small machine runs out of memory), and given up when the first
  // generation ends.
  std::unique_ptr<models::LoadMarker> first_use_;
};

// Splits a model answer into the summary and the "- item" lines. Error:
// "Model produced empty output".
Expected<Summary> parse_summary_output(std::string_view answer);

// Building blocks of a completion, open to tests.
namespace detail {

// Turns a byte stream that arrives in arbitrary slices (one token's bytes at
// a time) into valid UTF-8: a character split across slices is held back
// until it is complete, malformed bytes become U+FFFD.
class Utf8StreamDecoder {
 public:
  // The text that the bytes so far complete.
  std::string push(std::string_view bytes);

 private:
  std::string held_;
};

// The pieces a transcript of token_count tokens is condensed in, one note per
// piece: about ceil(token_count / SUMMARY_CHUNK_TOKENS) pieces of equal byte
// length, cut at whitespace where possible. Views into transcript.
std::vector<std::string_view> split_transcript(std::string_view transcript, std::size_t token_count);

// The bytes of one token, special tokens as their text.
Expected<std::string> token_piece(const llama_vocab* vocab, std::int32_t token);

}  // namespace detail

}  // namespace mirl::summarizer
