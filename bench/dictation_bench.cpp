// Dictation costs: from the release of the shortcut to the start of the
// decode, and the recogniser wrapper against whisper.cpp called directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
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

// The two above run one after the other, so whatever the machine does
// meanwhile (clock changes, other programs) lands on one of them only. Here
// each iteration decodes once through the wrapper and once directly, in
// turns as to which goes first; the counters are the medians of the two
// times and of their ratio, pair by pair.
void BM_TranscribeWrapperOverDirect(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto ctx = tiny_model();
  auto wrapped = whisper::State::create(ctx);
  whisper_state* direct = whisper_init_state(ctx->get());
  const auto samples = three_seconds_16k();
  const whisper::Params direct_params = whisper::whisper_params("en", dictation::DICTATION_PROMPT);

  const auto time_wrapper = [&] {
    const auto start = Clock::now();
    auto text = whisper::transcribe(*wrapped, whisper::whisper_params("en", dictation::DICTATION_PROMPT), samples);
    benchmark::DoNotOptimize(text);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const auto time_direct = [&] {
    const auto start = Clock::now();
    whisper_full_with_state(ctx->get(), direct, direct_params.raw(), samples.data(),
                            static_cast<int>(samples.size()));
    std::string text;
    for (int i = 0; i < whisper_full_n_segments_from_state(direct); ++i) {
      text += whisper_full_get_segment_text_from_state(direct, i);
    }
    benchmark::DoNotOptimize(text);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };

  std::vector<double> wrapper_ms, direct_ms, ratios;
  bool wrapper_first = true;
  for (auto _ : state) {
    double w = 0, d = 0;
    if (wrapper_first) {
      w = time_wrapper();
      d = time_direct();
    } else {
      d = time_direct();
      w = time_wrapper();
    }
    wrapper_first = !wrapper_first;
    wrapper_ms.push_back(w);
    direct_ms.push_back(d);
    ratios.push_back(w / d);
  }
  whisper_free_state(direct);

  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  };
  state.counters["wrapper_ms"] = median(wrapper_ms);
  state.counters["direct_ms"] = median(direct_ms);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_TranscribeWrapperOverDirect)->Unit(benchmark::kMillisecond)->MinTime(6.0);

}  // namespace
