/*
 * Finds a model's training context by reading the key/value section at the start of a GGUF file.
 * The section has no index, so the pairs are read in file order and unwanted values are stepped
 * over by type; the order of the reads must match the layout exactly. Any failed read ends the
 * search with nothing, and the search stops as soon as both the architecture and its context
 * length are known.
 */
#include "gguf.h"

#include <fstream>
#include <map>
#include <string>

namespace fake_llama {

namespace {

// The values are the type numbers stored in the file, so the order must stay: string is 8 and
// array is 9.
enum ValueType : std::uint32_t {
  u8 = 0, i8, u16, i16, u32, i32, f32, boolean, string, array, u64, i64, f64
};

// Reads the header's key/value section; a short or odd file stops the reading.
class HeaderReader {
 public:
  // A file that cannot be opened needs no check here, since the first read then fails.
  explicit HeaderReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {}

  // Copies the bytes as they lie, which fits the little-endian format on a little-endian machine.
  template <typename T>
  std::optional<T> number() {
    T value{};
    if (!in_.read(reinterpret_cast<char*>(&value), sizeof value)) return std::nullopt;
    return value;
  }

  std::optional<std::string> text() {
    const auto size = number<std::uint64_t>();
    // The limit of 1 MiB keeps a garbage length from causing a huge allocation.
    if (!size || *size > (1u << 20)) return std::nullopt;
    std::string out(*size, '\0');
    if (!in_.read(out.data(), static_cast<std::streamsize>(out.size()))) return std::nullopt;
    return out;
  }

  bool skip(std::uint32_t type) {
    switch (type) {
      case u8: case i8: case boolean: return skip_bytes(1);
      case u16: case i16: return skip_bytes(2);
      case u32: case i32: case f32: return skip_bytes(4);
      case u64: case i64: case f64: return skip_bytes(8);
      case string: return text().has_value();
      case array: {
        const auto item = number<std::uint32_t>();
        const auto count = number<std::uint64_t>();
        // Refusing arrays within arrays also keeps the recursion one level deep.
        if (!item || !count || *item == array) return false;
        // Items are skipped one by one because strings differ in length.
        for (std::uint64_t i = 0; i < *count; ++i) {
          if (!skip(*item)) return false;
        }
        return true;
      }
      default: return false;
    }
  }

  // An unsigned integer value of any width.
  std::optional<std::uint64_t> integer(std::uint32_t type) {
    switch (type) {
      case u8: return number<std::uint8_t>();
      case u16: return number<std::uint16_t>();
      case u32: return number<std::uint32_t>();
      case u64: return number<std::uint64_t>();
      // Signed 32-bit values are accepted too, unless negative.
      case i32: {
        const auto v = number<std::int32_t>();
        if (!v || *v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*v);
      }
      default: return std::nullopt;
    }
  }

 private:
  // Seeking past the end of a file can succeed, so a cut-off value may show only at the next read.
  bool skip_bytes(std::streamoff n) { return static_cast<bool>(in_.seekg(n, std::ios::cur)); }

  std::ifstream in_;
};

}  // namespace

std::optional<std::uint64_t> training_context(const std::filesystem::path& model) {
  HeaderReader r{model};
  const auto magic = r.number<std::uint32_t>();
  if (!magic || *magic != 0x46554747u) return std::nullopt;  // "GGUF" little-endian
  const auto version = r.number<std::uint32_t>();
  // The tensor count is not needed, but must be read to reach the pair count behind it.
  const auto tensors = r.number<std::uint64_t>();
  const auto count = r.number<std::uint64_t>();
  if (!version || *version < 2 || !tensors || !count) return std::nullopt;

  std::optional<std::string> arch;
  std::map<std::string, std::uint64_t> context_lengths;  // the key may precede the architecture
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto key = r.text();
    const auto type = r.number<std::uint32_t>();
    if (!key || !type) return std::nullopt;
    if (*key == "general.architecture" && *type == string) {
      arch = r.text();
      if (!arch) return std::nullopt;
    } else if (key->ends_with(".context_length")) {
      const auto value = r.integer(*type);
      if (!value) return std::nullopt;
      // 15 is the length of ".context_length", so "llama.context_length" is stored under "llama".
      context_lengths[key->substr(0, key->size() - 15)] = *value;
    } else if (!r.skip(*type)) {
      return std::nullopt;
    }
    // Checked after each pair, as either of the two may come last. Lengths under other prefixes
    // are ignored.
    if (arch && context_lengths.contains(*arch)) return context_lengths[*arch];
  }
  return std::nullopt;
}

}  // namespace fake_llama
