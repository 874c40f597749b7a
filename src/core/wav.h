#pragma once

// The length of a WAV recording held in memory, read from its RIFF chunks
// only: no samples are decoded.

#include <cstdint>
#include <optional>
#include <span>

namespace core {

// Whole seconds, rounded up, of the first "data" chunk at the byte rate of the
// "fmt " chunk before it; nothing for bytes that are not a WAV file this can
// measure (no RIFF/WAVE head, data before fmt, a byte rate of 0, a cut chunk
// header, or no data within 64 chunks). A declared data size that runs past
// the end counts only the bytes present.
std::optional<std::uint32_t> wav_duration_secs(std::span<const std::uint8_t> bytes);

}  // namespace core
