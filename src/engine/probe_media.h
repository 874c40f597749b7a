#pragma once

// The two media of the self probes, part of the program: a 64 × 64 light-grey
// greyscale PNG (99 bytes) for the OCR sidecar and a 5 s, 16 kHz mono 16-bit
// PCM WAV of speech-like sound (160,044 bytes) for speech recognition.

#include <cstdint>
#include <span>
#include <vector>

namespace engine {

std::span<const std::uint8_t> probe_png();
// Built once, the same bytes at every call.
const std::vector<std::uint8_t>& probe_wav();

}  // namespace engine
