#include "dictation/audio.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Every result here must be reproducible bit for bit: sums start from +0.0f
// and add their terms in order, means multiply by a reciprocal computed once,
// and the vector paths only run several such sums side by side, one per lane.
// The file is built without multiply-add contraction for the same reason.

namespace mirl::audio {
namespace {

constexpr std::size_t kFrame = RMS_FRAME_SAMPLES;

float to_float(float v) { return v; }
float to_float(std::int16_t v) { return static_cast<float>(v) / 32767.0f; }
float to_float(std::uint16_t v) { return static_cast<float>(v) / 65535.0f * 2.0f - 1.0f; }

// Makes room for `n` more values and returns where they go. The capacity
// grows geometrically so that one call per device block stays amortised
// constant time over a long recording.
float* append_room(std::vector<float>& out, std::size_t n) {
  const std::size_t old = out.size();
  if (out.capacity() - old < n) {
    out.reserve(std::max(old + n, 2 * out.capacity()));
  }
  out.resize(old + n);
  return out.data() + old;
}

template <typename T>
void mean_frames_scalar(const T* in, std::size_t frames, std::size_t k, float inv_k, float* out) {
  for (std::size_t f = 0; f < frames; ++f, in += k) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < k; ++c) {
      sum += to_float(in[c]);
    }
    out[f] = sum * inv_k;
  }
}

#if defined(__SSE2__)
// Four means per step for pairs (stereo, 32 kHz) and triples (48 kHz): the
// samples are de-interleaved so that lane j holds frame j's c-th sample, then
// each lane adds 0 + s0 + s1 (+ s2) in order, as the scalar loop does.
std::size_t mean_pairs_sse2(const float* in, std::size_t frames, float inv, float* out) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 r = _mm_set1_ps(inv);
  std::size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    const float* p = in + 2 * f;
    const __m128 a = _mm_loadu_ps(p);
    const __m128 b = _mm_loadu_ps(p + 4);
    const __m128 s0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 s1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 sum = _mm_add_ps(_mm_add_ps(zero, s0), s1);
    _mm_storeu_ps(out + f, _mm_mul_ps(sum, r));
  }
  return f;
}

std::size_t mean_triples_sse2(const float* in, std::size_t frames, float inv, float* out) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 r = _mm_set1_ps(inv);
  std::size_t f = 0;
  for (; f + 4 <= frames; f += 4) {
    const float* p = in + 3 * f;
    const __m128 a = _mm_loadu_ps(p);      // x0 x1 x2 x3
    const __m128 b = _mm_loadu_ps(p + 4);  // x4 x5 x6 x7
    const __m128 c = _mm_loadu_ps(p + 8);  // x8 x9 x10 x11
    const __m128 t0 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));   // x6 x6 x9 x9
    const __m128 s0 = _mm_shuffle_ps(a, t0, _MM_SHUFFLE(2, 0, 3, 0));  // x0 x3 x6 x9
    const __m128 u1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));   // x1 x1 x4 x4
    const __m128 v1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));   // x7 x7 x10 x10
    const __m128 s1 = _mm_shuffle_ps(u1, v1, _MM_SHUFFLE(2, 0, 2, 0)); // x1 x4 x7 x10
    const __m128 u2 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));   // x2 x2 x5 x5
    const __m128 s2 = _mm_shuffle_ps(u2, c, _MM_SHUFFLE(3, 0, 2, 0));  // x2 x5 x8 x11
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(zero, s0), s1), s2);
    _mm_storeu_ps(out + f, _mm_mul_ps(sum, r));
  }
  return f;
}
#endif

// out[f] = mean of in[f*k .. f*k+k), for `frames` whole frames.
template <typename T>
void mean_frames(const T* in, std::size_t frames, std::size_t k, float* out) {
  const float inv_k = 1.0f / static_cast<float>(k);
  std::size_t done = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<T, float>) {
    if (k == 2) done = mean_pairs_sse2(in, frames, inv_k, out);
    if (k == 3) done = mean_triples_sse2(in, frames, inv_k, out);
  }
#endif
  mean_frames_scalar(in + done * k, frames - done, k, inv_k, out + done);
}

template <typename T>
void push_mono_impl(std::vector<float>& out, std::span<const T> block, unsigned channels) {
  if (channels <= 1) {
    float* dst = append_room(out, block.size());
    std::transform(block.begin(), block.end(), dst, [](T v) { return to_float(v); });
    return;
  }
  const std::size_t frames = block.size() / channels;
  mean_frames(block.data(), frames, channels, append_room(out, frames));
}

#if defined(__SSE2__)
// Four outputs per step while idx + 1 stays below the last input, so that
// neither limit applies. Each lane of divpd rounds exactly as divsd does, and
// truncation (cvttpd2dq) is the floor of these non-negative positions.
// Returns how many outputs were written.
std::size_t interpolate_sse2(const float* in, std::size_t n, double ratio, float* out,
                             std::size_t count) {
  if (n > static_cast<std::size_t>(INT32_MAX)) return 0;
  const __m128d r = _mm_set1_pd(ratio);
  const __m128d four = _mm_set1_pd(4.0);
  const __m128 one = _mm_set1_ps(1.0f);
  __m128d i01 = _mm_setr_pd(0.0, 1.0);
  __m128d i23 = _mm_setr_pd(2.0, 3.0);
  alignas(16) std::int32_t idx[4];
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128d p01 = _mm_div_pd(i01, r);
    const __m128d p23 = _mm_div_pd(i23, r);
    const __m128i k01 = _mm_cvttpd_epi32(p01);
    const __m128i k23 = _mm_cvttpd_epi32(p23);
    _mm_store_si128(reinterpret_cast<__m128i*>(idx), _mm_unpacklo_epi64(k01, k23));
    if (static_cast<std::size_t>(idx[3]) + 1 >= n) break;  // the limits may apply from here on
    const __m128 frac = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(p01, _mm_cvtepi32_pd(k01))),
                                      _mm_cvtpd_ps(_mm_sub_pd(p23, _mm_cvtepi32_pd(k23))));
    const __m128 a = _mm_setr_ps(in[idx[0]], in[idx[1]], in[idx[2]], in[idx[3]]);
    const __m128 b = _mm_setr_ps(in[idx[0] + 1], in[idx[1] + 1], in[idx[2] + 1], in[idx[3] + 1]);
    const __m128 value = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, frac), a), _mm_mul_ps(b, frac));
    _mm_storeu_ps(out + i, value);
    i01 = _mm_add_pd(i01, four);
    i23 = _mm_add_pd(i23, four);
  }
  return i;
}
#endif

std::vector<float> interpolate(std::span<const float> in, std::uint32_t rate) {
  const double ratio = 16000.0 / static_cast<double>(rate);
  const auto count = static_cast<std::size_t>(ratio * static_cast<double>(in.size()));
  const std::size_t last = in.size() - 1;
  std::vector<float> out(count);
  std::size_t i = 0;
#if defined(__SSE2__)
  i = interpolate_sse2(in.data(), in.size(), ratio, out.data(), count);
#endif
  for (; i < count; ++i) {
    const double position = static_cast<double>(i) / ratio;
    // position is never negative, so truncation is the floor.
    const std::size_t idx = std::min(static_cast<std::size_t>(position), last);
    const std::size_t next = std::min(idx + 1, last);
    const auto frac = static_cast<float>(position - static_cast<double>(idx));
    out[i] = (1.0f - frac) * in[idx] + in[next] * frac;
  }
  return out;
}

// The RMS of a 320-sample frame as `rms` computes it.
float frame_rms(const float* p) { return rms({p, kFrame}); }

#if defined(__SSE2__)
// RMS of eight consecutive frames at once: lane j of each accumulator sums
// the squares of one frame in sample order, so each result equals frame_rms.
void eight_frames_rms(const float* p, float* out) {
  __m128 lo = _mm_setzero_ps();
  __m128 hi = _mm_setzero_ps();
  for (std::size_t j = 0; j < kFrame; j += 4) {
    __m128 a = _mm_loadu_ps(p + j);
    __m128 b = _mm_loadu_ps(p + kFrame + j);
    __m128 c = _mm_loadu_ps(p + 2 * kFrame + j);
    __m128 d = _mm_loadu_ps(p + 3 * kFrame + j);
    __m128 e = _mm_loadu_ps(p + 4 * kFrame + j);
    __m128 f = _mm_loadu_ps(p + 5 * kFrame + j);
    __m128 g = _mm_loadu_ps(p + 6 * kFrame + j);
    __m128 h = _mm_loadu_ps(p + 7 * kFrame + j);
    _MM_TRANSPOSE4_PS(a, b, c, d);  // a: sample j of frames 0..3, b: sample j+1, ...
    _MM_TRANSPOSE4_PS(e, f, g, h);
    lo = _mm_add_ps(lo, _mm_mul_ps(a, a));
    hi = _mm_add_ps(hi, _mm_mul_ps(e, e));
    lo = _mm_add_ps(lo, _mm_mul_ps(b, b));
    hi = _mm_add_ps(hi, _mm_mul_ps(f, f));
    lo = _mm_add_ps(lo, _mm_mul_ps(c, c));
    hi = _mm_add_ps(hi, _mm_mul_ps(g, g));
    lo = _mm_add_ps(lo, _mm_mul_ps(d, d));
    hi = _mm_add_ps(hi, _mm_mul_ps(h, h));
  }
  const __m128 n = _mm_set1_ps(static_cast<float>(kFrame));
  _mm_storeu_ps(out, _mm_sqrt_ps(_mm_div_ps(lo, n)));
  _mm_storeu_ps(out + 4, _mm_sqrt_ps(_mm_div_ps(hi, n)));
}
#endif

// Frames are measured in batches so that the vector path sees several frames.
constexpr std::size_t kBatch = 8;

// RMS of `count` (at most kBatch) frames starting at `p`, one every 320 samples.
void batch_rms(const float* p, std::size_t count, float* out) {
#if defined(__SSE2__)
  if (count == kBatch) {
    eight_frames_rms(p, out);
    return;
  }
#endif
  for (std::size_t f = 0; f < count; ++f) {
    out[f] = frame_rms(p + f * kFrame);
  }
}

// `>` is false for NaN, so a frame whose RMS is not a number is silent.
bool voiced(float frame_rms_value) { return frame_rms_value > VOICE_RMS_THRESHOLD; }

std::optional<std::size_t> first_voiced_frame(const float* p, std::size_t frames) {
  float levels[kBatch];
  for (std::size_t f = 0; f < frames; f += kBatch) {
    const std::size_t count = std::min(kBatch, frames - f);
    batch_rms(p + f * kFrame, count, levels);
    for (std::size_t j = 0; j < count; ++j) {
      if (voiced(levels[j])) return f + j;
    }
  }
  return std::nullopt;
}

// Scans back from frame `end - 1`; frame `first` is known to be voiced.
std::size_t last_voiced_frame(const float* p, std::size_t first, std::size_t end) {
  float levels[kBatch];
  while (end > first + 1) {
    const std::size_t begin = std::max(first + 1, end > kBatch ? end - kBatch : 0);
    batch_rms(p + begin * kFrame, end - begin, levels);
    for (std::size_t j = end - begin; j-- > 0;) {
      if (voiced(levels[j])) return begin + j;
    }
    end = begin;
  }
  return first;
}

// Orders floats as IEEE 754 totalOrder does (-NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN) by comparing these keys as signed integers.
std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (const float s : samples) {
    sum += s * s;
  }
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

void push_mono(std::vector<float>& out, std::span<const float> block, unsigned channels) {
  push_mono_impl(out, block, channels);
}

void push_mono(std::vector<float>& out, std::span<const std::int16_t> block, unsigned channels) {
  push_mono_impl(out, block, channels);
}

void push_mono(std::vector<float>& out, std::span<const std::uint16_t> block, unsigned channels) {
  push_mono_impl(out, block, channels);
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty()) return {};
  if (rate == WHISPER_SAMPLE_RATE) return {samples.begin(), samples.end()};
  if (rate % WHISPER_SAMPLE_RATE == 0) {
    const std::size_t k = rate / WHISPER_SAMPLE_RATE;
    std::vector<float> out(samples.size() / k);
    mean_frames(samples.data(), out.size(), k, out.data());
    return out;
  }
  return interpolate(samples, rate);
}

std::optional<std::vector<float>> prepare_for_whisper(std::vector<float> samples) {
  const std::size_t frames = samples.size() / kFrame;
  const std::optional<std::size_t> first = first_voiced_frame(samples.data(), frames);
  if (!first) return std::nullopt;
  const std::size_t last = last_voiced_frame(samples.data(), *first, frames);

  const std::size_t head = *first * kFrame;
  const std::size_t start = head > VOICE_MARGIN_SAMPLES ? head - VOICE_MARGIN_SAMPLES : 0;
  const std::size_t end = std::min((last + 1) * kFrame + VOICE_MARGIN_SAMPLES, samples.size());
  samples.resize(end);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(start));
  if (samples.size() < MIN_WHISPER_SAMPLES) {
    samples.resize(MIN_WHISPER_SAMPLES, 0.0f);
  }
  return samples;
}

std::size_t quiet_split_point(std::span<const float> samples, std::size_t window) {
  const std::size_t n = samples.size();
  const std::size_t from = window >= n ? 0 : n - window;
  const std::size_t limit = n < kFrame ? 0 : n - kFrame;
  if (from >= limit) return n;

  const std::size_t candidates = (limit - from + kFrame - 1) / kFrame;
  std::size_t best = 0;
  std::int32_t best_key = 0;
  float levels[kBatch];
  for (std::size_t c = 0; c < candidates; c += kBatch) {
    const std::size_t count = std::min(kBatch, candidates - c);
    batch_rms(samples.data() + from + c * kFrame, count, levels);
    for (std::size_t j = 0; j < count; ++j) {
      const std::int32_t key = total_order_key(levels[j]);
      if (c + j == 0 || key < best_key) {  // strict: the earlier frame wins a tie
        best = c + j;
        best_key = key;
      }
    }
  }
  return from + best * kFrame + kFrame / 2;
}

std::string_view head_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte of the current character
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace mirl::audio
