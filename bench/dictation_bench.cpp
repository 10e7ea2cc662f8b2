// Dictation costs: from the release of the shortcut to the start of the
// decode, and the recogniser wrapper against whisper.cpp called directly.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "dictation/audio.h"
#include "dictation/dictation.h"
#include "dictation/ggml_runtime.h"
#include "dictation/whisper.h"
#include "fixtures/fixtures.h"

namespace {

using namespace mirl;

// Speech-like input: a voiced tone with a little noise, at 48 kHz.
std::vector<float> recording(std::size_t seconds) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> v(seconds * 48000);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f) + noise(rng);
  }
  return v;
}

// The release path up to the moment the worker would take the recogniser
// lock: move the samples out of the shared buffer, start the worker thread,
// resample to 16 kHz and trim to the voiced span.
void BM_ReleaseToDecodeStart(benchmark::State& state) {
  const auto source = recording(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> shared_buffer = source;
    state.ResumeTiming();
    dictation::Recording rec;
    rec.samples = std::move(shared_buffer);
    rec.sample_rate = 48000;
    std::size_t prepared_size = 0;
    std::thread worker([&] {
      auto at_16k = audio::resample_to_16k(rec.samples, 48000);
      auto prepared = audio::prepare_for_whisper(std::move(at_16k));
      prepared_size = prepared ? prepared->size() : 0;
    });
    worker.join();
    benchmark::DoNotOptimize(prepared_size);
  }
}
BENCHMARK(BM_ReleaseToDecodeStart)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// The tiny fixture model, loaded once.
std::shared_ptr<whisper::Context> tiny_model() {
  static std::shared_ptr<whisper::Context> ctx = [] {
    const auto path = std::filesystem::temp_directory_path() / "mirl-bench-whisper.bin";
    fixtures::write_whisper_model(path);
    load_ggml_backends();
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    auto c = std::make_shared<whisper::Context>(
        whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_default_params()));
    std::filesystem::remove(path);
    return c;
  }();
  return ctx;
}

std::vector<float> three_seconds_16k() {
  auto at_48k = recording(3);
  return audio::resample_to_16k(at_48k, 48000);
}

void BM_TranscribeWrapper(benchmark::State& state) {
  auto st = whisper::State::create(tiny_model());
  const auto samples = three_seconds_16k();
  for (auto _ : state) {
    auto text = whisper::transcribe(*st, whisper::whisper_params("en", dictation::DICTATION_PROMPT), samples);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TranscribeWrapper)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_TranscribeDirect(benchmark::State& state) {
  auto ctx = tiny_model();
  whisper_state* st = whisper_init_state(ctx->get());
  const auto samples = three_seconds_16k();
  // The same parameters, built once, outside the loop.
  whisper::Params params = whisper::whisper_params("en", dictation::DICTATION_PROMPT);
  for (auto _ : state) {
    whisper_full_with_state(ctx->get(), st, params.raw(), samples.data(), static_cast<int>(samples.size()));
    std::string text;
    for (int i = 0; i < whisper_full_n_segments_from_state(st); ++i) {
      text += whisper_full_get_segment_text_from_state(st, i);
    }
    benchmark::DoNotOptimize(text);
  }
  whisper_free_state(st);
}
BENCHMARK(BM_TranscribeDirect)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
