// Meeting costs: one cycle of the meeting thread without the decode (taking
// the buffers, the quiet-point cut, the speaker label) against the 8 s of
// audio it handles; the decode of a chunk on the tiny model; and listing
// 10,000 stored meetings as the meeting page asks for them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "core/mutex.h"
#include "dictation/audio.h"
#include "dictation/ggml_runtime.h"
#include "dictation/whisper.h"
#include "fixtures/fixtures.h"
#include "meeting/db.h"
#include "meeting/meeting.h"

#include <sqlite3.h>

namespace {

using namespace mirl;

std::vector<float> noise(std::size_t n, float scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& s : v) s = dist(rng);
  return v;
}

// One cycle's work around the decode, on 8 s of both sources.
void BM_MeetingCycleWithoutDecode(benchmark::State& state) {
  const auto system = noise(8 * 16000, 0.1f, 1);
  const auto mic = noise(8 * 16000, 0.05f, 2);
  auto mixed = std::make_shared<Mutex<std::vector<float>>>();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto m = mixed->lock();
      m->assign(system.begin(), system.end());
      m->insert(m->end(), mic.begin(), mic.end());
    }
    std::vector<float> pending;
    std::vector<float> sys_copy = system, mic_copy = mic;
    state.ResumeTiming();
    {
      auto m = mixed->lock();
      pending.insert(pending.end(), m->begin(), m->end());
      m->clear();
    }
    const std::size_t cut = audio::quiet_split_point(pending, meeting::kQuietWindow);
    std::vector<float> chunk(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::string speaker = meeting::speaker_label(sys_copy, mic_copy);
    const bool voiced = audio::rms(chunk) > audio::VOICE_RMS_THRESHOLD;
    benchmark::DoNotOptimize(speaker);
    benchmark::DoNotOptimize(voiced);
  }
  // Real-time factor: seconds of work per second of audio.
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 8.0,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MeetingCycleWithoutDecode)->Unit(benchmark::kMicrosecond);

// The decode of one 8 s chunk on the tiny fixture model, for comparison.
void BM_MeetingChunkDecodeTinyModel(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "mirl-bench-meeting.bin";
  fixtures::write_whisper_model(path);
  load_ggml_backends();
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  auto ctx = std::make_shared<whisper::Context>(
      whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_default_params()));
  std::filesystem::remove(path);
  auto st = whisper::State::create(ctx);
  const auto chunk = noise(8 * 16000, 0.2f, 3);
  for (auto _ : state) {
    whisper::Params params = whisper::whisper_params("en", std::nullopt);
    params.raw().no_speech_thold = meeting::kNoSpeechThreshold;
    auto text = whisper::transcribe(*st, params, chunk);
    benchmark::DoNotOptimize(text);
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * 8.0,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MeetingChunkDecodeTinyModel)->Unit(benchmark::kMillisecond);

// list_meetings with 10,000 meetings of about 6 KB transcript each (an hour
// of speech is some 60 KB; most meetings are shorter), plus the JSON answer.
void BM_ListMeetings10k(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "mirl-bench-db";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = *db::MeetingDb::open(dir);
  const std::string transcript(6000, 'w');
  db::MeetingDb* db = &store;
  sqlite3_exec(db->connection(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < 10000; ++i) {
    char started[64];
    std::snprintf(started, sizeof started, "2026-%02d-%02dT%02d:00:00+00:00", 1 + i % 12, 1 + i % 28, i % 24);
    const auto id = *db->create_meeting(started);
    db->finish_meeting(id, "Meeting " + std::to_string(i), started);
    sqlite3_exec(db->connection(),
                 ("UPDATE meetings SET transcript = '" + transcript + "' WHERE id = " + std::to_string(id)).c_str(),
                 nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db->connection(), "COMMIT", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    auto list = db->list_meetings();
    const std::string json = db::meetings_json(*list).dump();
    benchmark::DoNotOptimize(json.size());
    state.counters["json_MB"] = static_cast<double>(json.size()) / 1e6;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListMeetings10k)->Unit(benchmark::kMillisecond);

}  // namespace
