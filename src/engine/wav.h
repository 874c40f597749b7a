#pragma once

// How long a WAV recording held in memory lasts, read from its RIFF chunks.

#include <cstdint>
#include <optional>
#include <span>

namespace engine {

// Whole seconds rounded up (data bytes over the format's byte rate), or
// nothing when the bytes are not a WAV file this can measure. Never decodes
// samples; walks at most 64 chunks.
std::optional<std::uint32_t> wav_duration_secs(std::span<const std::uint8_t> bytes);

}  // namespace engine
