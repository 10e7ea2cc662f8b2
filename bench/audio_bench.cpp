#include "dictation/audio.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

namespace audio = mirl::audio;

// The longest recording the benchmarks use: five minutes.
constexpr std::size_t kSeconds = 300;

std::vector<float> noise(std::size_t n, float scale) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& s : v) s = dist(rng);
  return v;
}

// Args: input rate, seconds. Five minutes streams from memory; one second
// stays in the core's caches and shows the arithmetic alone.
void BM_ResampleTo16k(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto in = noise(static_cast<std::size_t>(state.range(1)) * rate, 0.5f);
  for (auto _ : state) {
    auto out = audio::resample_to_16k(in, rate);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const auto items = static_cast<std::int64_t>(state.iterations() * in.size());
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(items * static_cast<std::int64_t>(sizeof(float)));
}
BENCHMARK(BM_ResampleTo16k)
    ->Args({48000, kSeconds})
    ->Args({44100, kSeconds})
    ->Args({48000, 1})
    ->Args({44100, 1})
    ->Unit(benchmark::kMicrosecond);

// Arg 0: silence throughout (every frame is measured, nothing is kept).
// Arg 1: hiss with speech from 100 s to 200 s (two thirds measured, one third moved).
void BM_PrepareForWhisper(benchmark::State& state) {
  const std::size_t n = kSeconds * WHISPER_SAMPLE_RATE;
  auto in = noise(n, 0.003f);
  if (state.range(0) == 1) {
    const auto speech = noise(n / 3, 0.5f);
    std::copy(speech.begin(), speech.end(), in.begin() + n / 3);
  }
  std::vector<float> work;
  for (auto _ : state) {
    state.PauseTiming();
    work.assign(in.begin(), in.end());
    state.ResumeTiming();
    auto out = audio::prepare_for_whisper(std::move(work));
    benchmark::DoNotOptimize(out);
    if (out) work = std::move(*out);  // keep the storage for the next copy
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PrepareForWhisper)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One 10 ms stereo float block at 48 kHz, appended to a recording buffer.
void BM_PushMonoStereo48k(benchmark::State& state) {
  const auto block = noise(2 * 480, 0.5f);
  std::vector<float> out;
  out.reserve(480);
  for (auto _ : state) {
    out.clear();
    audio::push_mono(out, block, 2);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_PushMonoStereo48k);

}  // namespace
