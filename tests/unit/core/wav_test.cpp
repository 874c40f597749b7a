/*
 * Builds small WAV files in memory and checks the duration read from them; a second test checks
 * Base64 encoding. The helpers build on each other: put32 and put_tag write fields, chunk adds a
 * header and padding to a body, riff puts the file header before a list of chunks, and pcm makes
 * the plain two-chunk file. Cases that need a broken or odd file alter the bytes afterwards or
 * append a chunk by hand.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/wav.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian on any host: 32000, which is 0x7D00, becomes 00 7D 00 00.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies exactly four bytes, which is why the tag "fmt " carries a trailing space.
void put_tag(Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// A chunk with its pad byte.
void chunk(Bytes& b, const char* id, const Bytes& body, std::optional<std::uint32_t> declared = std::nullopt) {
  put_tag(b, id);
  // A declared size lets the header disagree with the body that really follows.
  put32(b, declared.value_or(static_cast<std::uint32_t>(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  // Keeps the next chunk at an even offset; the pad byte is not part of the size written above.
  if (body.size() % 2) b.push_back(0);
}

// The body is 16 bytes long. Only the byte rate varies, as the duration is the data size divided
// by it.
Bytes fmt_body(std::uint32_t byte_rate) {
  Bytes f;
  const std::uint8_t head[] = {1, 0, 1, 0, 0x80, 0x3e, 0, 0};  // PCM, mono, 16 kHz
  f.insert(f.end(), std::begin(head), std::end(head));
  put32(f, byte_rate);
  const std::uint8_t tail[] = {2, 0, 16, 0};
  f.insert(f.end(), std::begin(tail), std::end(tail));
  return f;
}

Bytes riff(const std::vector<std::pair<const char*, Bytes>>& chunks) {
  Bytes b;
  put_tag(b, "RIFF");
  // The overall size stays 0, so the durations expected below must come from the chunks alone.
  put32(b, 0);
  put_tag(b, "WAVE");
  for (const auto& [id, body] : chunks) chunk(b, id, body);
  return b;
}

Bytes pcm(std::uint32_t rate, std::size_t data_bytes) {
  return riff({{"fmt ", fmt_body(rate)}, {"data", Bytes(data_bytes, 0)}});
}

TEST(WavDurationSecs, ReadsTheChunksAsTheyStand) {
  Bytes unsized = riff({{"fmt ", fmt_body(32000)}});
  chunk(unsized, "data", Bytes(96000, 0), 0xFFFFFFFFu);

  Bytes many;
  {
    // The two files straddle the limit on chunks: fmt, 63 junk and data make 65 and give no
    // duration, while with 62 junk chunks data is the 64th and is still found.
    std::vector<std::pair<const char*, Bytes>> chunks{{"fmt ", fmt_body(32000)}};
    for (int i = 0; i < 63; ++i) chunks.emplace_back("junk", Bytes(2, 0));
    chunks.emplace_back("data", Bytes(64000, 0));  // the 65th chunk
    many = riff(chunks);
  }
  Bytes within = riff({{"fmt ", fmt_body(32000)}});
  for (int i = 0; i < 62; ++i) chunk(within, "junk", Bytes(2, 0));
  chunk(within, "data", Bytes(64000, 0));  // the 64th chunk

  Bytes cut = pcm(32000, 10);
  // 12 bytes of file header, 24 of fmt chunk (8 of header, 16 of body) and 5 of the 8 header bytes
  // of data.
  cut.resize(12 + 24 + 5);  // inside the data chunk's header

  const std::string mp3 = "ID3\x03\x00\x00\x00\x00\x00\x00 mpeg frames";
  // Part seconds round up: 64001 / 32000 is just over 2 and gives 3, a single byte gives 1, and no
  // data gives 0.
  const struct { const char* name; Bytes bytes; std::optional<std::uint32_t> want; } cases[] = {
      {"64000 bytes at 32000/s", pcm(32000, 64000), 2},
      {"64001 bytes", pcm(32000, 64001), 3},
      {"1 byte", pcm(32000, 1), 1},
      {"0 bytes", pcm(32000, 0), 0},
      {"size 0xFFFFFFFF counts what is there", unsized, 3},
      {"data before fmt", riff({{"data", Bytes(64000, 0)}, {"fmt ", fmt_body(32000)}}), std::nullopt},
      {"byte rate 0", pcm(0, 64000), std::nullopt},
      {"LIST of 25 bytes with its pad", riff({{"fmt ", fmt_body(32000)}, {"LIST", Bytes(25, 'x')}, {"data", Bytes(64000, 0)}}), 2},
      {"data as the 64th chunk", within, 2},
      {"data as the 65th chunk", many, std::nullopt},
      {"cut inside a chunk header", cut, std::nullopt},
      {"not RIFF", Bytes(mp3.begin(), mp3.end()), std::nullopt},
      {"RIFF but not WAVE", [] { Bytes b = pcm(32000, 10); b[8] = 'A'; return b; }(), std::nullopt},
      {"too short", Bytes{'R', 'I', 'F', 'F'}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::wav_duration_secs(c.bytes), c.want);
  }
}

}  // namespace

#include "core/base64.h"

namespace {

TEST(Base64Encode, Rfc4648Vectors) {
  // Inputs of one, two and three bytes end in two, one and no padding signs. The last row splits
  // into the six-bit values 62, 63, 62, 63, which need the two signs of the alphabet that are
  // neither letter nor digit.
  const struct { const char* in; const char* out; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(core::base64_encode(std::string_view(c.in)), c.out);
  }
}

}  // namespace
