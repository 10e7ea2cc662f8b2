// The dictation worker: one thread per released recording.

#include <cstdio>

#include "core/app_handle.h"
#include "core/duration_text.h"
#include "core/log.h"
#include "dictation/audio.h"
#include "dictation/dictation.h"
#include "platform/clipboard.h"
#include "platform/typing.h"

namespace mirl::dictation {

namespace {

// Notice shown by deliver_by_clipboard when copying succeeds; kCannotType is shown when
// copy_to_clipboard fails.
constexpr const char* kCopied =
    "Copied to the clipboard — paste with Ctrl+V. Run Mirl in an X11 session to have it typed for you.";
constexpr const char* kCannotType =
    "Mirl needs Accessibility access to type for you. Run it in an X11 session to allow it.";

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is the two bytes 0xC3
// 0xA9 and counts as 1. It is used only for the log line.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Audio length for the log: 24000 samples at WHISPER_SAMPLE_RATE (16000) give "1.5".
std::string seconds_with_one_decimal(std::size_t samples) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(samples) / WHISPER_SAMPLE_RATE);
  return buf;
}

// Without the right to type, the text goes to the clipboard and the user is
// told how to get it typed.
std::string deliver_by_clipboard(AppHandle& app, const std::string& text) {
  log_line("[dictation] accessibility not granted — copied to clipboard instead");
  app.notify(platform::copy_to_clipboard(text) ? kCopied : kCannotType);
  (void)platform::prompt_for_accessibility();
  app.emit("permission-needed", "accessibility");
  return "accessibility_missing";
}

// Returns the reason that run_worker tracks and returns: "success", "type_error" or, on the
// clipboard path, "accessibility_missing". A typing failure is only logged, and the text is not
// copied in that case.
std::string deliver(AppHandle& app, const std::string& text) {
  if (!platform::accessibility_trusted()) return deliver_by_clipboard(app, text);
  if (auto typed = platform::type_text_sync(text); !typed) {
    log_line("[dictation] typing failed: " + typed.error());
    return "type_error";
  }
  return "success";
}

}  // namespace

// Holds the whisper state lock for the whole decode, because a decode needs exclusive use of its
// state. last_model_use is locked while that lock is held, so the order is whisper state first.
// The model-use time is updated only after a successful decode, empty text included. Failures come
// back as short reason codes, and the whisper error text goes only to the log.
Expected<std::string> transcribe_dictation(const Shared<Mutex<std::optional<whisper::State>>>& whisper_state,
                                           const Shared<Mutex<AppState::Clock::time_point>>& last_model_use,
                                           std::vector<float> samples_16k, std::string_view language,
                                           AppState::Clock::time_point released) {
  std::optional<std::vector<float>> prepared = audio::prepare_for_whisper(std::move(samples_16k));
  if (!prepared) return fail("no_voice_activity");

  auto state = whisper_state->lock();
  if (!state->has_value()) return fail("whisper_unavailable");
  const auto start = AppState::Clock::now();
  auto text = whisper::transcribe(**state, whisper::whisper_params(language, DICTATION_PROMPT), *prepared);
  if (!text) {
    log_line("[dictation] " + text.error());
    return fail("whisper_error");
  }
  const auto done = AppState::Clock::now();
  *last_model_use->lock() = done;
  log_line("[dictation] " + seconds_with_one_decimal(prepared->size()) + "s of audio -> " +
           std::to_string(char_count(*text)) + " chars in " + duration_text(done - start) + " (" +
           duration_text(done - released) + " after release)");
  // A result that trims to nothing is reported as empty_text, but only after the timing is
  // recorded and logged.
  if (text->empty()) return fail("empty_text");
  return text;
}

// Resamples to 16 kHz, decodes and delivers. The reason is then sent both as an analytics event
// and as the return value, and error reasons from transcribe_dictation pass through unchanged.
std::string run_worker(const std::shared_ptr<AppHandle>& app, Recording recording) {
  AppState& state = app->state();
  std::vector<float> samples_16k;
  // A non-positive rate skips resampling and leaves the buffer empty for transcribe_dictation to
  // judge.
  if (recording.sample_rate > 0) {
    samples_16k = audio::resample_to_16k(recording.samples, static_cast<std::uint32_t>(recording.sample_rate));
  }
  // Drops the original-rate samples so that buffer is not kept alive through the decode.
  recording.samples = {};

  auto text = transcribe_dictation(state.whisper_state, state.last_model_use, std::move(samples_16k),
                                   recording.language, recording.released);
  const std::string reason = text ? deliver(*app, *text) : text.error();

  app->track("processing_complete", nlohmann::json{{"result", reason}});
  app->emit("processing-complete", nullptr);
  return reason;
}

}  // namespace mirl::dictation
