/*
 * Checks the dictation audio helpers (mono mixing, resampling to 16 kHz, trimming speech for
 * whisper, choosing a quiet split point and cutting UTF-8 text) against plain reference versions
 * written in this file. Most tests compare the library's output bit for bit through same_bits, so
 * any change in the order of float operations fails even when the values are close. Seeded random
 * inputs from random_samples and random_ints make every case repeat exactly. The reference
 * versions fix the expected rules and arithmetic order; the hand-written cases pin the edges:
 * empty input, partial frames, ties, NaN and signed zero.
 */
#include "dictation/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

// The references below must round exactly like the library, which is built
// without multiply-add contraction.
#pragma GCC optimize("fp-contract=off")

namespace audio = mirl::audio;

namespace {

// Straightforward reference computations, written in the documented order.

template <typename T>
float ref_convert(T v) {
  // Dividing by 32767 maps 32767 to exactly 1.0 and puts -32768 slightly below -1, at about
  // -1.0000305.
  if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<float>(v) / 32767.0f;
  // The order divide, double, then subtract 1 is part of the rounding the library must match: 0
  // gives -1.0 and 65535 gives 1.0.
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return static_cast<float>(v) / 65535.0f * 2.0f - 1.0f;
  }
  if constexpr (std::is_same_v<T, float>) return v;
}

// Mixes interleaved frames to mono by summing the converted channels and multiplying by
// 1/channels. Channel counts 0 and 1 both pass each sample through unchanged. A trailing partial
// frame is dropped: 5 samples in stereo give 2 outputs, from the frames at 0 and 2.
template <typename T>
std::vector<float> ref_push_mono(const std::vector<T>& block, unsigned channels) {
  std::vector<float> out;
  if (channels <= 1) {
    for (const T v : block) out.push_back(ref_convert(v));
    return out;
  }
  // The mean is a product with the reciprocal, not a division, and the two round differently.
  const float inv = 1.0f / static_cast<float>(channels);
  for (std::size_t f = 0; f + channels <= block.size(); f += channels) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += ref_convert(block[f + c]);
    out.push_back(sum * inv);
  }
  return out;
}

// Lowers exact multiples of 16 kHz by averaging blocks and linearly interpolates any other rate.
// Empty input gives empty output, and 16 kHz input is returned as it is.
std::vector<float> ref_resample(const std::vector<float>& in, std::uint32_t rate) {
  std::vector<float> out;
  if (in.empty()) return out;
  if (rate == 16000) return in;
  // With k = rate / 16000, only whole blocks of k count: 48001 samples at 48 kHz give 16000
  // outputs, and 2 samples at 48 kHz give none.
  if (rate % 16000 == 0) {
    const std::size_t k = rate / 16000;
    const float inv = 1.0f / static_cast<float>(k);
    for (std::size_t b = 0; b + k <= in.size(); b += k) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < k; ++j) sum += in[b + j];
      out.push_back(sum * inv);
    }
    return out;
  }
  const double ratio = 16000.0 / rate;
  // The count truncates: 1 sample at 44.1 kHz gives 0.3628…, so no output, while 1000 samples at 8
  // kHz give 2000.
  const auto count = static_cast<std::size_t>(ratio * static_cast<double>(in.size()));
  for (std::size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) / ratio;
    // Both indices are clamped to the last sample. At 8 kHz the last output, number 1999, sits at
    // position 999.5, so idx and next are both 999 and the output equals in[999].
    const auto idx = std::min(static_cast<std::size_t>(std::floor(position)), in.size() - 1);
    const auto next = std::min(idx + 1, in.size() - 1);
    const auto frac = static_cast<float>(position - static_cast<double>(idx));
    const float a = (1.0f - frac) * in[idx];
    const float b = in[next] * frac;
    out.push_back(a + b);
  }
  return out;
}

// Computes the RMS as the square root of the mean square. n must be nonzero, and a NaN sample
// gives a NaN result.
float ref_rms(const float* p, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += p[i] * p[i];
  return std::sqrt(sum / static_cast<float>(n));
}

// A frame is 320 samples. A frame is voiced when its RMS is above 0.002; a NaN RMS fails the
// comparison, so such a frame counts as silent. Samples after the last whole frame are never
// tested. The kept span runs from 4000 samples before the first voiced frame to 4000 samples after
// the last one, clamped to the list. It is then zero-padded to at least 17600 samples.
std::optional<std::vector<float>> ref_prepare(const std::vector<float>& in) {
  const std::size_t frames = in.size() / 320;
  std::optional<std::size_t> first, last;
  for (std::size_t f = 0; f < frames; ++f) {
    if (ref_rms(&in[f * 320], 320) > 0.002f) {
      if (!first) first = f;
      last = f;
    }
  }
  if (!first) return std::nullopt;
  // For voiced frames 100 to 199, the start is 100 * 320 - 4000 = 28000 and the end is 200 * 320 +
  // 4000 = 68000.
  const std::ptrdiff_t start = std::max<std::ptrdiff_t>(
      0, static_cast<std::ptrdiff_t>(*first * 320) - 4000);
  const std::size_t end = std::min((*last + 1) * 320 + 4000, in.size());
  std::vector<float> out(in.begin() + start, in.begin() + static_cast<std::ptrdiff_t>(end));
  // For a voice only in frame 0, the span is 0 to 4320 and the rest of the 17600 samples are
  // zeros.
  if (out.size() < 17600) out.resize(17600, 0.0f);
  return out;
}

// Looks at frame starts spaced 320 apart, from window samples before the end, or from 0 when the
// window covers the whole list. It returns the middle of the quietest frame, and the earliest one
// on a tie. A list with no candidate returns its own length.
std::size_t ref_quiet_split_point(const std::vector<float>& in, std::size_t window) {
  const std::size_t n = in.size();
  const std::size_t from = window >= n ? 0 : n - window;
  // The comparison is strict, so a frame that ends exactly at the end is no candidate: for 640
  // samples only s = 0 qualifies, which gives 160.
  const std::size_t limit = n < 320 ? 0 : n - 320;
  std::optional<std::size_t> best;
  float best_rms = 0.0f;
  for (std::size_t s = from; s < limit; s += 320) {
    const float r = ref_rms(&in[s], 320);
    if (!best || r < best_rms) {  // NaN-free inputs here, so < is the total order
      best = s;
      best_rms = r;
    }
  }
  return best ? *best + 160 : n;
}

::testing::AssertionResult same_bits(const std::vector<float>& actual,
                                     const std::vector<float>& expected) {
  // The check compares bit patterns, so +0 against -0 and differing NaNs count as differences,
  // which EXPECT_EQ on floats would miss.
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << "size " << actual.size() << ", expected " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(actual[i]) != std::bit_cast<std::uint32_t>(expected[i])) {
      return ::testing::AssertionFailure()
             << "first difference at " << i << ": " << actual[i] << " vs " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The same seed always gives the same values, uniform in [-scale, scale).
std::vector<float> random_samples(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& s : v) s = dist(rng);
  return v;
}

// The draw covers T's full range, which fits in int for both 16-bit kinds used here.
template <typename T>
std::vector<T> random_ints(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(std::numeric_limits<T>::min(),
                                          std::numeric_limits<T>::max());
  std::vector<T> v(n);
  for (T& s : v) s = static_cast<T>(dist(rng));
  return v;
}

// Runs push_mono on an empty vector and returns only what it appended.
template <typename T>
std::vector<float> pushed(const std::vector<T>& block, unsigned channels) {
  std::vector<float> out;
  audio::push_mono(out, std::span<const T>(block), channels);
  return out;
}

// --- push_mono ---

TEST(PushMono, KeepsWholeFramesOnly) {
  const std::vector<float> block = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  const struct {
    unsigned channels;
    std::size_t appended;
  } cases[] = {{0, 5}, {1, 5}, {2, 2}, {3, 1}, {5, 1}, {6, 0}};
  for (const auto& c : cases) {
    // The leading 9.0 shows that push_mono appends and leaves earlier content alone.
    std::vector<float> out = {9.0f};
    audio::push_mono(out, std::span<const float>(block), c.channels);
    ASSERT_EQ(out.size(), 1 + c.appended) << "channels " << c.channels;
    EXPECT_EQ(out.front(), 9.0f) << "earlier content is kept";
    out.erase(out.begin());
    EXPECT_TRUE(same_bits(out, ref_push_mono(block, c.channels))) << "channels " << c.channels;
  }
}

TEST(PushMono, ConvertsSampleKindsExactly) {
  EXPECT_EQ(pushed(std::vector<std::int16_t>{32767, 0, -32768, 16384}, 1),
            (std::vector<float>{1.0f, 0.0f, -32768.0f / 32767.0f, 16384.0f / 32767.0f}));
  EXPECT_NEAR(pushed(std::vector<std::int16_t>{-32768}, 1)[0], -1.0000305f, 1e-7f);
  EXPECT_EQ(pushed(std::vector<std::uint16_t>{0, 65535, 32768}, 1),
            (std::vector<float>{-1.0f, 1.0f, 32768.0f / 65535.0f * 2.0f - 1.0f}));
  // The mean of a stereo int16 frame is the converted samples' sum times 1/2.
  EXPECT_EQ(pushed(std::vector<std::int16_t>{32767, -32768}, 2),
            (std::vector<float>{(1.0f + -32768.0f / 32767.0f) * 0.5f}));
}

TEST(PushMono, SumsStartFromPositiveZero) {
  // -0 + -0 is -0, but 0 + -0 + -0 is +0: the sum must start from zero.
  const std::vector<float> block(24, -0.0f);
  // Mono is left out because it converts without summing, so there a -0 input stays -0.
  for (const unsigned channels : {2u, 3u, 4u}) {
    for (const float v : pushed(block, channels)) {
      EXPECT_FALSE(std::signbit(v)) << "channels " << channels;
    }
  }
}

TEST(PushMono, GrowthIsAmortisedOverManyBlocks) {
  // One block per 10 ms for a minute: reserving exactly the block's room
  // each time would move the whole recording on every call.
  const std::vector<float> block(960, 0.25f);
  std::vector<float> out;
  int moves = 0;
  for (int i = 0; i < 6000; ++i) {
    const float* before = out.data();
    audio::push_mono(out, std::span<const float>(block), 2);
    // A move is counted whenever the buffer address changes, meaning the vector reallocated.
    moves += out.data() != before;
  }
  EXPECT_EQ(out.size(), 6000u * 480);
  // The run builds 2,880,000 samples from 480 per call. Geometric growth reallocates only a few
  // dozen times at most, while growing by exactly one block per call would reallocate about 6000
  // times.
  EXPECT_LT(moves, 40);
}

TEST(PushMono, MatchesReferenceOnRandomBlocks) {
  for (unsigned channels = 0; channels <= 8; ++channels) {
    for (const std::size_t n : {0u, 1u, 7u, 480u, 961u, 4099u}) {
      // The seed mixes the channel count and the length, so each combination draws its own input.
      const auto seed = static_cast<std::uint32_t>(channels * 10007 + n);
      const auto f = random_samples(n, seed);
      const auto s = random_ints<std::int16_t>(n, seed);
      const auto u = random_ints<std::uint16_t>(n, seed);
      EXPECT_TRUE(same_bits(pushed(f, channels), ref_push_mono(f, channels)))
          << "float, channels " << channels << ", n " << n;
      EXPECT_TRUE(same_bits(pushed(s, channels), ref_push_mono(s, channels)))
          << "int16, channels " << channels << ", n " << n;
      EXPECT_TRUE(same_bits(pushed(u, channels), ref_push_mono(u, channels)))
          << "uint16, channels " << channels << ", n " << n;
    }
  }
}

// --- resample_to_16k ---

TEST(Resample, BlockAveragesMultiplesOf16k) {
  auto in = random_samples(48001, 1);
  // Sample 48000 is the leftover that forms no whole block of 3, so it must not reach any output.
  in.back() = 1e30f;  // would show up in any mean it leaked into
  const auto out = audio::resample_to_16k(in, 48000);
  ASSERT_EQ(out.size(), 16000u);
  // The expected value follows the reference order: sum from 0.0f, then multiply by 1/3.
  EXPECT_EQ(out[15999], (((0.0f + in[47997]) + in[47998]) + in[47999]) * (1.0f / 3.0f));
  EXPECT_TRUE(same_bits(out, ref_resample(in, 48000)));
}

TEST(Resample, OutputLengths) {
  // The lengths follow the reference. For example, 5 samples at 32 kHz form 2 whole blocks of 2,
  // and 0 samples give 0 at every rate.
  const struct {
    std::size_t in;
    std::uint32_t rate;
    std::size_t out;
  } cases[] = {
      {44100, 44100, 16000}, {1, 44100, 0},  {1000, 8000, 2000}, {0, 8000, 0},
      {0, 16000, 0},         {0, 48000, 0},  {0, 44100, 0},      {2, 48000, 0},
      {5, 32000, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio::resample_to_16k(random_samples(c.in, 2), c.rate).size(), c.out)
        << c.in << " samples at " << c.rate;
  }
}

TEST(Resample, UpsamplingDoublesAndInterpolatesMidpoints) {
  const auto in = random_samples(1000, 3);
  const auto out = audio::resample_to_16k(in, 8000);
  ASSERT_EQ(out.size(), 2000u);
  // Even outputs fall exactly on input samples with a fraction of 0; odd ones fall halfway, with a
  // fraction of 0.5.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    const float expected =
        i % 2 == 0 ? in[i / 2] : 0.5f * in[i / 2] + in[i / 2 + 1] * 0.5f;
    ASSERT_EQ(out[i], expected) << "output " << i;
  }
  // The last output is checked on its own because its next index is clamped to the same sample, as
  // the reference shows.
  EXPECT_EQ(out.back(), in.back());
}

TEST(Resample, At16kReturnsACopy) {
  const auto in = random_samples(777, 4);
  // Matching bits means the 16 kHz path changes no sample.
  EXPECT_TRUE(same_bits(audio::resample_to_16k(in, 16000), in));
}

// At common rates, computing the position as i * rate / 16000 or i * (1 / ratio)
// instead of i / ratio changes outputs only after minutes of audio; at 37120 Hz
// within the first thousand.
TEST(Resample, MatchesReferenceAtManyRates) {
  for (const std::uint32_t rate : {8000u, 11025u, 12345u, 22050u, 24000u, 32000u, 37120u,
                                   44100u, 48000u, 88200u, 96000u, 192000u}) {
    for (const std::size_t n : {1u, 2u, 5u, 13u, 4411u, 48007u}) {
      const auto in = random_samples(n, rate + static_cast<std::uint32_t>(n));
      EXPECT_TRUE(same_bits(audio::resample_to_16k(in, rate), ref_resample(in, rate)))
          << n << " samples at " << rate;
      // Between a 0 and a 1 the output is the fraction itself, so any change
      // in how the position is computed shows.
      std::vector<float> steps(n);
      // The input alternates 0 and 1.
      for (std::size_t i = 0; i < n; ++i) steps[i] = static_cast<float>(i % 2);
      EXPECT_TRUE(same_bits(audio::resample_to_16k(steps, rate), ref_resample(steps, rate)))
          << n << " steps at " << rate;
    }
  }
}

// --- prepare_for_whisper ---

// A 16 kHz list of `frames` whole frames (plus `extra` samples) that is
// silent except for the given frames, which hold loud noise.
std::vector<float> with_voice(std::size_t frames, std::vector<std::size_t> voiced,
                              std::size_t extra = 0) {
  // Every voiced frame gets the same 320 noise samples, drawn with seed 5 and spread across ±0.5.
  // Its RMS is near 0.29, far above the threshold.
  std::vector<float> v(frames * 320 + extra, 0.0f);
  const auto noise = random_samples(320, 5, 0.5f);
  for (const std::size_t f : voiced) std::copy(noise.begin(), noise.end(), v.begin() + f * 320);
  return v;
}

TEST(PrepareForWhisper, NothingWithoutAVoicedFrame) {
  EXPECT_FALSE(audio::prepare_for_whisper(std::vector<float>(8000, 0.0f)));
  // 319 samples make no whole frame, so nothing is ever tested.
  EXPECT_FALSE(audio::prepare_for_whisper(std::vector<float>(319, 0.9f)));
  EXPECT_FALSE(audio::prepare_for_whisper({}));
  // Loud samples only in the trailing partial frame are never tested.
  auto tail = with_voice(10, {}, 300);
  std::fill(tail.end() - 300, tail.end(), 0.9f);
  EXPECT_FALSE(audio::prepare_for_whisper(tail));
  // A frame whose RMS is not a number is silent.
  auto nan = with_voice(10, {});
  // One NaN makes frame 2's RMS NaN, which fails the "greater than threshold" test.
  nan[700] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(audio::prepare_for_whisper(nan));
}

TEST(PrepareForWhisper, ThresholdIsExclusive) {
  // A frame with one sample v has RMS sqrt(v * v / 320); find v where that is
  // exactly the threshold.
  std::vector<float> frame(320, 0.0f);
  // The search starts 17 float steps below sqrt(320) times the threshold. It then moves up one
  // step at a time, up to 64 times, until a single sample at index 100 gives an RMS exactly equal
  // to the threshold.
  float v = std::nextafter(std::sqrt(320.0f) * audio::VOICE_RMS_THRESHOLD, 0.0f);
  for (int i = 0; i < 16; ++i) v = std::nextafter(v, 0.0f);
  for (int i = 0; i < 64 && audio::rms(frame) != audio::VOICE_RMS_THRESHOLD; ++i) {
    v = std::nextafter(v, 1.0f);
    frame[100] = v;
  }
  ASSERT_EQ(audio::rms(frame), audio::VOICE_RMS_THRESHOLD);
  ASSERT_EQ(ref_rms(frame.data(), 320), audio::VOICE_RMS_THRESHOLD);

  for (const std::size_t at : {9u, 17u}) {  // inside a batch of frames and in the tail
    std::vector<float> list(320 * 20, 0.0f);
    std::copy(frame.begin(), frame.end(), list.begin() + 320 * at);
    EXPECT_FALSE(audio::prepare_for_whisper(list)) << "frame " << at;
    // A 0.5 sample at the frame's start lifts the RMS far above the threshold, so the same frame
    // now counts as voiced.
    list[320 * at] = 0.5f;
    EXPECT_TRUE(audio::prepare_for_whisper(list)) << "frame " << at;
  }
}

TEST(PrepareForWhisper, FrameZeroOnlyIsPadded) {
  // Only frame 0 is voiced: the span is 0 to 320 + 4000 = 4320 samples, followed by zero padding.
  const auto in = with_voice(20, {0});
  const auto out = audio::prepare_for_whisper(in);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), audio::MIN_WHISPER_SAMPLES);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 4320, out->begin()));
  EXPECT_TRUE(std::all_of(out->begin() + 4320, out->end(), [](float v) { return v == 0.0f; }));
}

TEST(PrepareForWhisper, KeepsVoicedSpanWithMarginsInPlace) {
  std::vector<std::size_t> voiced;
  for (std::size_t f = 100; f < 200; ++f) voiced.push_back(f);
  auto in = with_voice(500, voiced);
  // The markers are far too quiet to make their frames voiced; the RMS of 0.0015 over 320 samples
  // is about 0.00008. Samples 28000 and 67999 are the first and last kept; samples 27999 and 68000
  // are the first left out on each side.
  in[27999] = 0.001f;  // markers just outside and at the edges of the kept span
  in[28000] = 0.0015f;
  in[67999] = -0.0015f;
  in[68000] = -0.001f;
  const auto expected = std::vector<float>(in.begin() + 28000, in.begin() + 68000);
  const float* storage = in.data();
  const auto out = audio::prepare_for_whisper(std::move(in));
  ASSERT_TRUE(out);
  EXPECT_TRUE(same_bits(*out, expected));
  // An unchanged data pointer shows that the moved-in vector's storage was reused rather than
  // copied.
  EXPECT_EQ(out->data(), storage) << "trimmed in place";
}

TEST(PrepareForWhisper, EndMarginMayReachIntoThePartialFrame) {
  // 30 frames plus 100 samples make 9700 samples. With voice in frame 28, the span runs from 4960
  // and would end at 13280, so it is clamped to 9700 and then padded.
  const auto in = with_voice(30, {28}, 100);
  const auto out = audio::prepare_for_whisper(in);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::equal(in.begin() + 28 * 320 - 4000, in.end(), out->begin()));
  EXPECT_EQ(out->size(), audio::MIN_WHISPER_SAMPLES);
}

TEST(PrepareForWhisper, MatchesReferenceOnRandomLayouts) {
  std::mt19937 rng(6);
  for (int round = 0; round < 300; ++round) {
    const std::size_t frames = rng() % 120;
    std::vector<std::size_t> voiced;
    // Each round draws up to 3 voiced frames, which may repeat, so single, repeated and spread-out
    // voices all occur.
    const std::size_t count = frames == 0 ? 0 : rng() % 4;
    for (std::size_t i = 0; i < count; ++i) voiced.push_back(rng() % frames);
    auto in = with_voice(frames, voiced, rng() % 320);
    // Quiet noise below the threshold everywhere else.
    const auto hiss = random_samples(in.size(), static_cast<std::uint32_t>(round), 0.003f);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Only the silent zeros from with_voice are replaced, so the voiced noise stays as it was.
      if (in[i] == 0.0f) in[i] = hiss[i];
    }
    const auto expected = ref_prepare(in);
    const auto actual = audio::prepare_for_whisper(in);
    ASSERT_EQ(actual.has_value(), expected.has_value()) << "round " << round;
    if (expected) {
      ASSERT_TRUE(same_bits(*actual, *expected)) << "round " << round;
    }
  }
}

// --- quiet_split_point ---

TEST(QuietSplitPoint, Cases) {
  const auto loud = [](std::size_t n) { return std::vector<float>(n, 0.5f); };
  const auto quiet_at = [](std::size_t n, std::vector<std::size_t> starts) {
    std::vector<float> v(n, 0.5f);
    for (const std::size_t s : starts) std::fill(v.begin() + s, v.begin() + s + 320, 0.01f);
    return v;
  };
  // For example, in "window larger than the list" the window covers the whole list, so the search
  // starts at 0 and the quiet frame at 320 gives 480. In "all equal" the search starts at 10000 -
  // 2000 = 8000 and returns 8160.
  const struct {
    const char* name;
    std::vector<float> samples;
    std::size_t window;
    std::size_t expected;
  } cases[] = {
      {"shorter than a frame", loud(319), 24000, 319},
      {"exactly one frame", loud(320), 24000, 320},
      {"one candidate", loud(640), 640, 160},
      {"all equal: the first candidate", loud(10000), 2000, 8000 + 160},
      {"window larger than the list", quiet_at(3200, {320}), 24000, 480},
      {"quietest frame", quiet_at(48000, {24000 + 5 * 320}), 24000, 24000 + 5 * 320 + 160},
      {"tie: earlier wins", quiet_at(48000, {24000 + 3 * 320, 24000 + 9 * 320}), 24000,
       24000 + 3 * 320 + 160},
      {"frames outside the window are ignored", quiet_at(48000, {320}), 24000, 24000 + 160},
      {"a frame ending at the end is no candidate", quiet_at(3200, {2880}), 24000, 160},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio::quiet_split_point(c.samples, c.window), c.expected) << c.name;
  }
}

TEST(QuietSplitPoint, NanIsLouderThanAnything) {
  // In the total order a positive NaN sorts after every number, +inf included;
  // a plain `<` would never replace a NaN seen first.
  std::vector<float> v(6400, 1.0f);
  v[0] = std::numeric_limits<float>::quiet_NaN();
  v[320 * 2] = std::numeric_limits<float>::infinity();
  std::fill(v.begin() + 320 * 6, v.begin() + 320 * 7, 0.9f);
  // Frame 0 has a NaN RMS and frame 2 an infinite one. Frame 6, at 0.9, is below the other frames'
  // 1.0, so the result is 6 * 320 + 160 = 2080.
  EXPECT_EQ(audio::quiet_split_point(v, 24000), 6 * 320 + 160u);
}

TEST(QuietSplitPoint, MatchesReferenceOnRandomLists) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = rng() % 30000;
    // A window of 0 leaves no candidate when n is above 0, and then the expected result is n.
    const std::size_t window = rng() % 2 == 0 ? 24000 : rng() % 8000;
    auto in = random_samples(n, static_cast<std::uint32_t>(round));
    // The ramp through i % 3331 makes frame loudness vary, so a single quietest frame is likely
    // and the choice is actually tested.
    for (std::size_t i = 0; i < n; ++i) in[i] *= static_cast<float>(i % 3331) / 3331.0f;
    EXPECT_EQ(audio::quiet_split_point(in, window), ref_quiet_split_point(in, window))
        << "n " << n << ", window " << window;
  }
}

// --- head_chars ---

TEST(HeadChars, CountsCharactersNotBytes) {
  const struct {
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"a\u00e9bcd", 2, "a\u00e9"},
      {"a\u00e9", 5, "a\u00e9"},
      {"a\u00e9", 2, "a\u00e9"},
      {"abc", 0, ""},
      {"", 3, ""},
      {"\u20ac\U0001F600x", 2, "\u20ac\U0001F600"},
      {"\U0001F600\U0001F600", 1, "\U0001F600"},
  };
  for (const auto& c : cases) {
    // n counts UTF-8 characters, not bytes; asking for more characters than the text has returns
    // the whole text.
    const std::string_view head = audio::head_chars(c.text, c.n);
    EXPECT_EQ(head, c.expected) << c.text << ", n " << c.n;
    EXPECT_EQ(head.data(), c.text.data()) << "a view into the text";
  }
  // "a" takes 1 byte and "é" takes 2 bytes, so two characters span 3 bytes.
  EXPECT_EQ(audio::head_chars("a\u00e9bcd", 2).size(), 3u);
}

}  // namespace
