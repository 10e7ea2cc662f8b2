// Pure sample-list functions: device blocks to mono, resampling to 16 kHz,
// trimming to the voiced span, quiet cut points, and text heads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// whisper.h names the recogniser's input rate WHISPER_SAMPLE_RATE (16000) as a
// macro; every list handed to the recogniser is at that rate.
#include <whisper.h>

namespace mirl::audio {

static_assert(WHISPER_SAMPLE_RATE == 16000);
inline constexpr std::size_t RMS_FRAME_SAMPLES = 320;
inline constexpr float VOICE_RMS_THRESHOLD = 0.002f;
inline constexpr std::size_t VOICE_MARGIN_SAMPLES = 4000;
inline constexpr std::size_t MIN_WHISPER_SAMPLES = 17600;

// RMS in 32-bit float, squares added in order from zero; 0 for an empty span.
float rms(std::span<const float> samples);

// Appends one interleaved device block to `out`, averaging each whole frame of
// `channels` samples (0 or 1: every sample as is). A trailing partial frame is
// dropped. Conversions: float unchanged; int16 / 32767; uint16 / 65535 * 2 - 1.
void push_mono(std::vector<float>& out, std::span<const float> block, unsigned channels);
void push_mono(std::vector<float>& out, std::span<const std::int16_t> block, unsigned channels);
void push_mono(std::vector<float>& out, std::span<const std::uint16_t> block, unsigned channels);

// Mono samples at `rate` Hz (positive) to 16 kHz: copy, block averaging for
// multiples of 16 kHz, linear interpolation otherwise.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// Trims a 16 kHz list to its voiced span with 250 ms margins and pads it to at
// least MIN_WHISPER_SAMPLES; nullopt when no 320-sample frame is voiced.
std::optional<std::vector<float>> prepare_for_whisper(std::vector<float> samples);

// Where a 16 kHz list may be cut: the middle of the quietest 320-sample frame
// among the last `window` samples; the sample count when there is no candidate.
std::size_t quiet_split_point(std::span<const float> samples, std::size_t window);

// The leading part of `text` holding at most `n` characters (Unicode scalars).
std::string_view head_chars(std::string_view text, std::size_t n);

}  // namespace mirl::audio
