/*
 * Computes the playing time of a WAV file from its bytes by walking the RIFF chunks up to "data"
 * and dividing that chunk's size by the byte rate from "fmt ".
 */
#include "engine/wav.h"

#include <algorithm>
#include <cstring>

namespace engine {

namespace wav_detail {

std::uint32_t le32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool tag_at(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

}  // namespace wav_detail

using namespace wav_detail;

std::optional<std::uint32_t> wav_duration_secs(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (n < 12 || !tag_at(bytes, 0, "RIFF")) return std::nullopt;
  if (n < 20 || !tag_at(bytes, 8, "WAVE")) return std::nullopt;
  constexpr int max_chunks = 64;
  std::uint64_t p = 12;
  std::optional<std::uint32_t> byte_rate;
  for (int chunk = 0; chunk < max_chunks; ++chunk) {
    if (p + 8 > n) return std::nullopt;
    const std::uint32_t size = le32_at(bytes, static_cast<std::size_t>(p + 4));
    if (tag_at(bytes, static_cast<std::size_t>(p), "fmt ") && p + 20 <= n) {
      byte_rate = le32_at(bytes, static_cast<std::size_t>(p + 16));
    } else if (tag_at(bytes, static_cast<std::size_t>(p), "data")) {
      // The format chunk must come before the data, and a zero rate would divide by zero.
      if (!byte_rate || *byte_rate == 0) return std::nullopt;
      // The declared size may exceed the bytes present, so only those present count.
      const std::uint32_t d = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, n - (p + 8)));
      // Rounds up: 32001 bytes at 32000 per second give 2.
      return d / *byte_rate + (d % *byte_rate != 0 ? 1 : 0);
    }
    // Chunks of odd size carry a padding byte; 64-bit arithmetic keeps large sizes from wrapping.
    const std::uint64_t next = p + 8 + size + (size % 2);
    if (next + 8 > n) return std::nullopt;
    p = next;
  }
  return std::nullopt;
}

}  // namespace engine
