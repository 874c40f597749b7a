/*
 * Walks the RIFF chunks from offset 12, remembers the byte rate of "fmt " and divides the size of
 * the first "data" chunk by it.
 */
#include "core/wav.h"

#include <algorithm>
#include <cstring>

namespace core {

namespace {

constexpr std::size_t max_wav_chunks = 64;

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The array of 5 holds four letters and the terminator, which is not compared. The caller checks
// that four bytes exist at `at`.
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

}  // namespace

std::optional<std::uint32_t> wav_duration_secs(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (n < 12 || !tag_at(bytes, 0, "RIFF")) return std::nullopt;
  if (n < 20 || !tag_at(bytes, 8, "WAVE")) return std::nullopt;
  std::uint64_t p = 12;
  std::optional<std::uint32_t> byte_rate;
  for (std::size_t chunk = 0; chunk < max_wav_chunks; ++chunk) {
    if (p + 8 > n) return std::nullopt;
    const std::uint32_t size = le32(bytes, p + 4);
    if (tag_at(bytes, p, "fmt ") && p + 20 <= n) {
      byte_rate = le32(bytes, p + 16);
    } else if (tag_at(bytes, p, "data")) {
      if (!byte_rate || *byte_rate == 0) return std::nullopt;
      // The header check above ensures p + 8 <= n, so the subtraction cannot wrap.
      const auto present = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, n - (p + 8)));
      // Rounds up without an addition that could overflow: 16001 bytes at 16000 per second give 1
      // + 1 = 2.
      return present / *byte_rate + (present % *byte_rate != 0 ? 1u : 0u);
    }
    // RIFF pads odd-sized chunks by one byte. The sum is 64-bit, so a huge declared size cannot
    // wrap it.
    const std::uint64_t next = p + 8 + size + (size % 2);
    if (next + 8 > n) return std::nullopt;
    p = next;
  }
  return std::nullopt;
}

}  // namespace core
