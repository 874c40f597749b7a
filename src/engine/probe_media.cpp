/*
 * Supplies two fixed media samples: a PNG stored as a constant byte table and a WAV synthesised in
 * memory on first request. The WAV is a 44-byte header followed by the samples, made in two
 * passes: one computes them as doubles and finds the loudest, the other scales them to 16 bits.
 * The noise state runs from sample to sample, so they must be computed in ascending order to give
 * the same bytes.
 */
#include "engine/probe_media.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace engine {

namespace {

constexpr std::uint8_t probe_png_bytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x8f, 0x02, 0x2e, 0x02, 0x00, 0x00, 0x00,
    0x2a, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xcc, 0x41, 0x11, 0x00, 0x00, 0x0c, 0x02, 0x20, 0xfb, 0xa7,
    0x35, 0x82, 0x21, 0xf6, 0xdb, 0x41, 0x00, 0xd2, 0xa3, 0x08, 0x04, 0x02, 0x81, 0x40, 0x20, 0x10, 0x08, 0x04,
    0x02, 0x81, 0x40, 0x20, 0xf8, 0x1e, 0x0c, 0x34, 0xc9, 0x00, 0xe2, 0x81, 0xaa, 0xd6, 0x44, 0x00, 0x00, 0x00,
    0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};
static_assert(sizeof probe_png_bytes == 99);

constexpr std::uint32_t wav_rate = 16000;
constexpr std::uint32_t wav_samples = 80000;  // 5.0 s
constexpr double wav_peak = 0.11 * 32767.0;  // the loudest sample

// Lowest byte first, whatever the host's byte order: 16000 (0x3E80) in four bytes gives 80 3E 00
// 00. At most four bytes, since shifting a 32-bit value by 32 is undefined.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Syllables of a voiced tone with a few harmonics and a little breath noise,
// their energy rising and falling, with pauses between words.
double speech_like_sample(std::uint32_t n, std::uint32_t& noise) {
  const double t = static_cast<double>(n) / wav_rate;
  const double syllable = std::fmod(t, 0.32) / 0.32;          // 320 ms per syllable
  // A word is 1.6 s, five syllables long, and its fifth syllable is silent.
  const bool pause = std::fmod(t, 1.6) > 1.28;                 // a short pause after each word
  // The squared sine is zero at both ends of a syllable, so the sound enters and leaves a pause
  // without a jump.
  const double envelope = pause ? 0.0 : std::pow(std::sin(std::numbers::pi * syllable), 2.0);
  const double pitch = 140.0 + 25.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
  const double phase = 2.0 * std::numbers::pi * pitch * t;
  const double voiced = 0.6 * std::sin(phase) + 0.25 * std::sin(2 * phase) + 0.15 * std::sin(3 * phase);
  noise = noise * 1664525u + 1013904223u;
  // The upper 24 bits become a fraction in [0, 1), then noise in [-0.05, 0.05).
  const double breath = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.1;
  return envelope * (voiced + breath);
}

std::vector<std::uint8_t> build_probe_wav() {
  const std::uint32_t data_bytes = wav_samples * 2;
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
  // This size leaves out the first 8 bytes: 36 + 160000 = 160036.
  put_le(out, 36 + data_bytes, 4);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_le(out, 16, 4);
  put_le(out, 1, 2);             // PCM
  put_le(out, 1, 2);             // mono
  put_le(out, wav_rate, 4);
  put_le(out, wav_rate * 2, 4);  // byte rate
  put_le(out, 2, 2);             // block align
  put_le(out, 16, 2);            // bits per sample
  put_tag(out, "data");
  put_le(out, data_bytes, 4);
  std::vector<double> signal(wav_samples);
  std::uint32_t noise = 12345;
  double loudest = 0.0;
  for (std::uint32_t n = 0; n < wav_samples; ++n) {
    signal[n] = speech_like_sample(n, noise);
    loudest = std::max(loudest, std::abs(signal[n]));
  }
  for (double v : signal) {
    // Dividing by the loudest sample puts the peak at about 3604 of 32767, far from overflowing 16
    // bits.
    const auto sample = static_cast<std::int16_t>(std::lround(v / loudest * wav_peak));
    put_le(out, static_cast<std::uint16_t>(sample), 2);
  }
  return out;
}

}  // namespace

std::span<const std::uint8_t> probe_png() { return probe_png_bytes; }

const std::vector<std::uint8_t>& probe_wav() {
  // Initialised on the first call, with concurrent callers waiting for it; the reference stays
  // valid until exit.
  static const std::vector<std::uint8_t> wav = build_probe_wav();
  return wav;
}

}  // namespace engine
