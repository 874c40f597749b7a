#pragma once

#include <cstdint>
#include <string>

namespace fake {

// A valid PNG of width × height pixels, 8-bit RGB, stored without compression
// (deflate "stored" blocks), every pixel derived from `seed`.
std::string png_image(std::uint32_t width, std::uint32_t height, std::uint64_t seed);

// A valid RIFF/WAVE file: PCM 16-bit mono at `rate`, `samples` samples of a tone.
std::string wav_tone(std::uint32_t rate, std::uint32_t samples);

}  // namespace fake
