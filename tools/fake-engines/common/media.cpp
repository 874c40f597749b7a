/*
 * Builds small PNG and WAV files in memory from formulas, so equal arguments give equal bytes. For
 * a PNG, raw pixel rows are wrapped in a zlib stream, which in turn goes into a checksummed chunk;
 * a WAV is a fixed header followed by computed samples. Both append integers through the
 * byte-order helpers: big-endian for PNG fields, little-endian for WAV fields and deflate block
 * lengths.
 */
#include "media.h"

#include <array>
#include <cmath>

namespace fake {

namespace {

// Entry n is the result of eight bit steps on byte n, which lets crc32() take a whole byte per
// lookup.
std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

std::uint32_t crc32(std::string_view bytes) {
  static const auto table = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  // Bytes must be unsigned here, or those above 0x7F would be subtracted. For "a" (97) both sums
  // become 98, giving 0x00620062.
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the CRC covers type and data.
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body{type};
  body += data;
  out += body;
  put_be32(out, crc32(body));
}

// zlib stream of stored blocks: no compression, but any decoder reads it.
std::string zlib_stored(std::string_view raw) {
  std::string out = "\x78\x01";
  constexpr std::size_t max_block = 65535;
  std::size_t at = 0;
  // The body runs at least once, so empty input still gets its final block. 70000 bytes become
  // blocks of 65535 and 4465.
  do {
    const std::size_t n = std::min(max_block, raw.size() - at);
    const bool last = at + n == raw.size();
    out.push_back(last ? '\x01' : '\x00');
    put_le(out, static_cast<std::uint32_t>(n), 2);
    put_le(out, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
    out.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  put_be32(out, adler32(raw));
  return out;
}

}  // namespace

std::string png_image(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    for (std::uint32_t x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>((x * 255 / std::max<std::uint32_t>(width, 1) + seed) & 0xFF));
      raw.push_back(static_cast<char>((y * 255 / std::max<std::uint32_t>(height, 1) + (seed >> 8)) & 0xFF));
      raw.push_back(static_cast<char>((seed >> 16) & 0xFF));
    }
  }
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  // The explicit length keeps the zero bytes, which would otherwise end the literal.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter method, no interlace
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", zlib_stored(raw));
  put_chunk(out, "IEND", "");
  return out;
}

std::string wav_tone(std::uint32_t rate, std::uint32_t samples) {
  const std::uint32_t data_bytes = samples * 2;
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 8 samples make 16 data bytes, a size of 52 and
  // a file of 60 bytes.
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate, 4);
  put_le(out, rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data_bytes, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double v = 3000.0 * std::sin(2.0 * M_PI * 220.0 * i / rate);
    put_le(out, static_cast<std::uint32_t>(static_cast<std::int16_t>(v)) & 0xFFFF, 2);
  }
  return out;
}

}  // namespace fake
