#include "meeting/summarizer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <set>
#include <thread>

#include <ggml.h>
#include <llama-cpp.h>
#include <llama.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/log.h"
#include "core/text.h"
#include "dictation/ggml_runtime.h"
#include "models/file_check.h"
#include "models/model_load.h"
#include "models/models.h"
#include "platform/cpu.h"

namespace mirl::summarizer {

const std::string_view NOTES_INSTRUCTION =
    "Write concise bullet-point notes of this part of a meeting transcript. Keep every decision, owner, deadline "
    "and open question.";
const std::string_view SUMMARY_INSTRUCTION =
    "Summarize the following meeting transcript. Then list action items.\n"
    "Format your response exactly like this:\n"
    "SUMMARY:\n"
    "<concise summary>\n"
    "\n"
    "ACTION ITEMS:\n"
    "- <item 1>\n"
    "- <item 2>";

std::string chat_prompt(std::string_view instruction, std::string_view text) {
  std::string prompt = "<|start_header_id|>user<|end_header_id|>\n\n";
  prompt.append(instruction);
  prompt.append("\n\nTranscript:\n");
  prompt.append(text);
  prompt.append("<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
  return prompt;
}

namespace {

constexpr unsigned kThreadCap = 8;
constexpr unsigned kThreadsWhenUnknown = 4;

// llama.cpp's backend is process-wide; the state that initialised it owns it.
std::atomic<bool> backend_initialised{false};

bool init_backend() {
  if (backend_initialised.exchange(true)) return false;
  llama_backend_init();
  return true;
}

void free_backend() {
  llama_backend_free();
  backend_initialised.store(false);
}

void drop_log_line(ggml_log_level /*level*/, const char* /*text*/, void* /*user_data*/) {}

// Without a callback the loader prints a line of progress dots.
bool quiet_progress(float /*progress*/, void* /*user_data*/) { return true; }

// A file whose layout is broken goes, so that the settings page offers its
// download again; one that could not be read stays.
void give_up_file(const std::filesystem::path& path, const models::FileProblem& problem) {
  if (!problem.broken) {
    log_line("[summary] model load failed: " + problem.why);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  log_line("[summary] model load failed: " + problem.why + "; " +
           (ec ? "cannot remove " + path.filename().string() + ": " + ec.message()
               : "removed " + path.filename().string() + " to download it again"));
}

int completion_threads() {
  const unsigned n = platform::available_parallelism();
  return static_cast<int>(n == 0 ? kThreadsWhenUnknown : std::min(n, kThreadCap));
}

// Tokens of `text` with control-token texts parsed; with add_special the
// model's start token comes first.
Expected<std::vector<llama_token>> tokenize(const llama_vocab* vocab, std::string_view text, bool add_special) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    return fail("tokenize error: a text of " + std::to_string(text.size()) + " bytes is too long for the tokenizer");
  }
  const char* data = text.empty() ? "" : text.data();
  const auto length = static_cast<std::int32_t>(text.size());
  // With no room the tokenizer answers minus the count it needs.
  const std::int32_t needed = llama_tokenize(vocab, data, length, nullptr, 0, add_special, true);
  if (needed == INT32_MIN) return fail("tokenize error: more tokens than a 32-bit count holds");
  const std::int32_t count = needed < 0 ? -needed : needed;
  std::vector<llama_token> tokens(static_cast<std::size_t>(count));
  const std::int32_t written = llama_tokenize(vocab, data, length, tokens.data(), count, add_special, true);
  if (written != count) {
    return fail("tokenize error: expected " + std::to_string(count) + " tokens, got " + std::to_string(written));
  }
  return tokens;
}

std::string describe_decode_failure(std::int32_t code) {
  switch (code) {
    case 1:
      return "no room in the context for the batch";
    case 2:
      return "aborted";
    case -1:
      return "invalid input batch";
    default:
      return "llama_decode returned " + std::to_string(code);
  }
}

// A token batch of fixed capacity, one sequence per token.
class Batch {
 public:
  explicit Batch(std::int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
  ~Batch() { llama_batch_free(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() { batch_.n_tokens = 0; }

  Expected<void> add(llama_token token, llama_pos position, bool logits) {
    if (batch_.n_tokens >= capacity_) {
      return fail("batch error: the batch holds only " + std::to_string(capacity_) + " tokens");
    }
    const std::int32_t i = batch_.n_tokens++;
    batch_.token[i] = token;
    batch_.pos[i] = position;
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    batch_.logits[i] = logits ? 1 : 0;
    return {};
  }

  Expected<void> decode(llama_context* ctx) {
    const std::int32_t code = llama_decode(ctx, batch_);
    if (code != 0) return fail("decode error: " + describe_decode_failure(code));
    return {};
  }

  std::int32_t size() const { return batch_.n_tokens; }

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

// Feeds the prompt in slices of the batch capacity; only its last token
// asks for logits.
Expected<void> feed_prompt(llama_context* ctx, Batch& batch, const std::vector<llama_token>& tokens) {
  const std::size_t n = tokens.size();
  for (std::size_t start = 0; start < n; start += SUMMARY_BATCH_TOKENS) {
    batch.clear();
    const std::size_t end = std::min(n, start + SUMMARY_BATCH_TOKENS);
    for (std::size_t i = start; i < end; ++i) {
      if (auto added = batch.add(tokens[i], static_cast<llama_pos>(i), i == n - 1); !added) return added;
    }
    if (auto decoded = batch.decode(ctx); !decoded) return decoded;
  }
  return {};
}

// Greedy generation after the prompt that ends at `position`.
Expected<std::string> generate_tokens(llama_context* ctx, Batch& batch, const llama_vocab* vocab, llama_pos position) {
  const llama_sampler_ptr sampler(llama_sampler_init_greedy());
  detail::Utf8StreamDecoder decoder;
  std::string output;
  for (std::size_t i = 0; i < SUMMARY_MAX_NEW_TOKENS; ++i) {
    // Sampling also accepts the token into the sampler.
    const llama_token token = llama_sampler_sample(sampler.get(), ctx, batch.size() - 1);
    if (llama_vocab_is_eog(vocab, token)) break;
    Expected<std::string> piece = detail::token_piece(vocab, token);
    if (!piece) return fail(piece.error());
    output += decoder.push(*piece);
    batch.clear();
    if (auto added = batch.add(token, position, true); !added) return fail(added.error());
    if (auto decoded = batch.decode(ctx); !decoded) return fail(decoded.error());
    ++position;
  }
  return output;
}

// Whether the bytes are the start of a UTF-8 character that more bytes
// could still complete.
bool is_incomplete_char(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (tail.size() >= length) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto b = static_cast<unsigned char>(tail[i]);
    // The second byte's range is narrower after these leads (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1 && lead == 0xE0) lo = 0xA0;
    if (i == 1 && lead == 0xED) hi = 0x9F;
    if (i == 1 && lead == 0xF0) lo = 0x90;
    if (i == 1 && lead == 0xF4) hi = 0x8F;
    if (b < lo || b > hi) return false;
  }
  return true;
}

// Length of the incomplete character at the end of `bytes`, or 0.
std::size_t incomplete_tail_length(std::string_view bytes) {
  for (std::size_t length = 1; length <= 3 && length <= bytes.size(); ++length) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - length]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return is_incomplete_char(bytes.substr(bytes.size() - length)) ? length : 0;
  }
  return 0;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Start of the last Unicode White_Space character in `s`, or npos.
std::size_t last_white_space(std::string_view s) {
  std::size_t last = std::string_view::npos;
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) last = static_cast<std::size_t>(start);
  }
  return last;
}

std::string_view trim_start(std::string_view s) {
  const std::string_view trimmed = text::trim(s);
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// Where the next piece of `rest` ends: at most `limit` bytes, at its last
// white space when it has one.
std::size_t piece_end(std::string_view rest, std::size_t limit) {
  std::size_t cut = limit;
  while (cut > 0 && is_continuation_byte(rest[cut])) --cut;
  if (cut == 0) {
    // A limit inside the first character: take that character whole, so
    // every piece makes progress.
    cut = 1;
    while (cut < rest.size() && is_continuation_byte(rest[cut])) ++cut;
    return cut;
  }
  const std::size_t space = last_white_space(rest.substr(0, cut));
  return space == std::string_view::npos ? cut : space;
}

std::string ascii_lower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string unicode_lower(std::string_view s) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return lower;
}

std::vector<std::string_view> trimmed_lines(std::string_view section) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = section.find('\n');
    lines.push_back(text::trim(section.substr(0, end)));
    if (end == std::string_view::npos) return lines;
    section.remove_prefix(end + 1);
  }
}

// Headings such as "Key points:" are not content.
bool is_content(std::string_view line) { return !line.empty() && !line.ends_with(':'); }

std::string_view strip_bullets(std::string_view line) {
  static constexpr std::string_view kBullet = "\xE2\x80\xA2";  // U+2022
  while (true) {
    if (line.starts_with('-') || line.starts_with('*')) {
      line.remove_prefix(1);
    } else if (line.starts_with(kBullet)) {
      line.remove_prefix(kBullet.size());
    } else {
      return text::trim(line);
    }
  }
}

std::string summary_text(std::string_view section) {
  std::string summary;
  for (std::string_view line : trimmed_lines(section)) {
    if (!is_content(line)) continue;
    if (!summary.empty()) summary += '\n';
    summary.append(line);
  }
  return summary;
}

std::string action_items_text(std::string_view section) {
  std::string items;
  std::set<std::string> seen;
  for (std::string_view line : trimmed_lines(section)) {
    const std::string_view item = strip_bullets(line);
    if (!is_content(item) || !seen.insert(unicode_lower(item)).second) continue;
    if (!items.empty()) items += '\n';
    items.append("- ").append(item);
  }
  return items;
}

}  // namespace

namespace detail {

std::string Utf8StreamDecoder::push(std::string_view bytes) {
  held_.append(bytes);
  const std::size_t complete = held_.size() - incomplete_tail_length(held_);
  std::string text = text::to_utf8_lossy(std::string_view(held_).substr(0, complete));
  held_.erase(0, complete);
  return text;
}

std::vector<std::string_view> split_transcript(std::string_view transcript, std::size_t token_count) {
  const std::size_t pieces = std::max<std::size_t>(1, (token_count + SUMMARY_CHUNK_TOKENS - 1) / SUMMARY_CHUNK_TOKENS);
  const std::size_t limit = std::max<std::size_t>(1, (transcript.size() + pieces - 1) / pieces);
  std::vector<std::string_view> result;
  std::string_view rest = text::trim(transcript);
  while (rest.size() > limit) {
    const std::size_t cut = piece_end(rest, limit);
    result.push_back(rest.substr(0, cut));
    rest = trim_start(rest.substr(cut));
  }
  if (!rest.empty()) result.push_back(rest);
  return result;
}

Expected<std::string> token_piece(const llama_vocab* vocab, std::int32_t token) {
  std::string piece(8, '\0');  // most pieces are a few bytes
  const auto render = [&] {
    return llama_token_to_piece(vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, true);
  };
  std::int32_t length = render();
  if (length < 0) {
    // Too small: the answer is minus the size it needs.
    piece.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(length)));
    length = render();
  }
  if (length < 0 || static_cast<std::size_t>(length) > piece.size()) {
    return fail("token to piece: token " + std::to_string(token) + " cannot be rendered");
  }
  piece.resize(static_cast<std::size_t>(length));
  return piece;
}

}  // namespace detail

std::optional<SummarizerState> SummarizerState::load(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / models::SUMMARY_MODEL_FILE;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  // llama.cpp trusts the file and ends the process on a few impossible
  // values: its layout is checked first.
  if (auto problem = models::check_gguf(path)) {
    give_up_file(path, *problem);
    return std::nullopt;
  }
  if (!init_backend()) {
    log_line("[summary] backend init failed: the llama.cpp backend is already initialised");
    return std::nullopt;
  }
  llama_log_set(drop_log_line, nullptr);
  ggml_log_set(drop_log_line, nullptr);
  load_ggml_backends();  // ggml aborts on a model load without its CPU backends
  llama_model_params params = llama_model_default_params();
  params.progress_callback = quiet_progress;
  // What llama.cpp refuses after the check may pass (too little memory): the
  // file stays. Should the load, the first context or the first decode end
  // the process, the next start judges it.
  auto first_use = std::make_unique<models::LoadMarker>(models::summary_model(dir));
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  if (model == nullptr) {
    log_line("[summary] model load failed: llama.cpp could not load " + path.string());
    free_backend();
    return std::nullopt;
  }
  return SummarizerState(model, std::move(first_use));
}

SummarizerState::SummarizerState(llama_model* model, std::unique_ptr<models::LoadMarker> first_use)
    : model_(model), first_use_(std::move(first_use)) {}

SummarizerState::~SummarizerState() {
  first_use_.reset();
  if (model_ == nullptr) return;  // moved from
  llama_model_free(model_);
  free_backend();
}

SummarizerState::SummarizerState(SummarizerState&& other) noexcept
    : model_(std::exchange(other.model_, nullptr)), first_use_(std::move(other.first_use_)) {}

SummarizerState& SummarizerState::operator=(SummarizerState&& other) noexcept {
  if (this != &other) {
    SummarizerState old(std::move(*this));
    model_ = std::exchange(other.model_, nullptr);
    first_use_ = std::move(other.first_use_);
  }
  return *this;
}

Expected<std::string> SummarizerState::complete(std::string_view prompt) {
  const llama_vocab* vocab = llama_model_get_vocab(model_);
  Expected<std::vector<llama_token>> tokens = tokenize(vocab, prompt, true);
  if (!tokens) return fail(tokens.error());
  const std::size_t n = tokens->size();
  if (n == 0) return fail("Empty prompt");
  if (n > SUMMARY_MAX_PROMPT_TOKENS) return fail("Transcript too long for summary model context window");

  const int threads = completion_threads();
  llama_context_params params = llama_context_default_params();
  params.n_ctx = static_cast<std::uint32_t>(n + SUMMARY_MAX_NEW_TOKENS);
  params.n_batch = static_cast<std::uint32_t>(SUMMARY_BATCH_TOKENS);
  params.n_threads = threads;
  params.n_threads_batch = threads;
  const llama_context_ptr ctx(llama_init_from_model(model_, params));
  if (!ctx) {
    return fail("context error: llama.cpp could not create a context of " + std::to_string(params.n_ctx) +
                " tokens");
  }
  Batch batch(static_cast<std::int32_t>(SUMMARY_BATCH_TOKENS));
  auto fed = feed_prompt(ctx.get(), batch, *tokens);
  // The model has run: whatever ends the process now is not the file's load.
  end_first_use(fed.has_value());
  if (!fed) return fail(fed.error());
  return generate_tokens(ctx.get(), batch, vocab, static_cast<llama_pos>(n));
}

Expected<Summary> SummarizerState::generate(std::string_view transcript) {
  Expected<Summary> result = summarize(transcript);
  end_first_use(false);  // no prompt was decoded, when it is still there
  return result;
}

void SummarizerState::end_first_use(bool well) {
  if (first_use_ && well) first_use_->ended_well();
  first_use_.reset();
}

Expected<Summary> SummarizerState::summarize(std::string_view transcript) {
  Expected<std::vector<llama_token>> tokens = tokenize(llama_model_get_vocab(model_), transcript, false);
  if (!tokens) return fail(tokens.error());

  std::string notes;
  std::string_view text = transcript;
  if (tokens->size() > SUMMARY_CHUNK_TOKENS) {
    for (std::string_view piece : detail::split_transcript(transcript, tokens->size())) {
      Expected<std::string> note = complete(chat_prompt(NOTES_INSTRUCTION, piece));
      if (!note) return fail(note.error());
      notes.append(text::trim(*note)).append("\n\n");
    }
    text = notes;
  }

  Expected<std::string> answer = complete(chat_prompt(SUMMARY_INSTRUCTION, text) + "SUMMARY:\n");
  if (!answer) return fail(answer.error());
  return parse_summary_output("SUMMARY:\n" + *answer);
}

Expected<Summary> parse_summary_output(std::string_view answer) {
  static constexpr std::string_view kSummaryMarker = "summary:";
  static constexpr std::string_view kActionMarker = "action items:";
  const std::string lower = ascii_lower(answer);

  const std::size_t summary_marker = lower.find(kSummaryMarker);
  const std::size_t start = summary_marker == std::string::npos ? 0 : summary_marker + kSummaryMarker.size();
  std::string_view summary_section = answer.substr(start);
  std::string_view action_section;
  if (const std::size_t action = lower.find(kActionMarker, start); action != std::string::npos) {
    // Text in front of the marker on its line belongs to neither section.
    const std::size_t line_feed = lower.rfind('\n', action);
    const std::size_t line_start = line_feed == std::string::npos ? 0 : line_feed + 1;
    summary_section = answer.substr(start, std::max(line_start, start) - start);
    action_section = answer.substr(action + kActionMarker.size());
  }

  Summary result{summary_text(summary_section), action_items_text(action_section)};
  if (result.first.empty() && result.second.empty()) return fail("Model produced empty output");
  return result;
}

}  // namespace mirl::summarizer
