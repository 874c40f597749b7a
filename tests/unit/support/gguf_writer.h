#pragma once

// Builds GGUF header bytes for tests: typed key/value pairs in the format's
// little-endian layout. Only the header; no tensor data.

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// A GGUF string: 64-bit length, then the bytes.
inline std::string gstr(std::string_view text) { return le64(text.size()) + std::string(text); }

class GgufWriter {
 public:
  explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

  // A pair with raw value bytes (after the type code).
  GgufWriter& raw(std::string_view key, std::uint32_t type, const std::string& value) {
    pairs_ += gstr(key) + le32(type) + value;
    ++count_;
    return *this;
  }
  GgufWriter& u32(std::string_view key, std::uint32_t v) { return raw(key, 4, le32(v)); }
  GgufWriter& u64(std::string_view key, std::uint64_t v) { return raw(key, 10, le64(v)); }
  GgufWriter& str(std::string_view key, std::string_view v) { return raw(key, 8, gstr(v)); }
  GgufWriter& f32(std::string_view key) { return raw(key, 6, le32(0x3f800000)); }

  // The four figures of a llama-style model under `arch`.
  GgufWriter& llama(std::string_view arch, std::uint32_t blocks, std::uint32_t embedding, std::uint32_t heads,
                    std::uint32_t heads_kv) {
    const std::string a(arch);
    str("general.architecture", arch);
    u32(a + ".block_count", blocks);
    u32(a + ".embedding_length", embedding);
    u32(a + ".attention.head_count", heads);
    return u32(a + ".attention.head_count_kv", heads_kv);
  }

  // Magic, version, tensor count, pair count (or the given count), pairs.
  std::string bytes() const { return head(count_) + pairs_; }
  std::string head(std::uint64_t pair_count) const {
    return std::string("GGUF") + le32(version_) + le64(0) + le64(pair_count);
  }
  const std::string& pairs() const { return pairs_; }
  std::uint64_t count() const { return count_; }

 private:
  std::uint32_t version_;
  std::string pairs_;
  std::uint64_t count_ = 0;
};

}  // namespace testing_support
