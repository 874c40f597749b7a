#pragma once

// The key/value header of a GGUF model file (versions 2 and 3): the four
// architecture figures that size a llama engine. Safe on hostile files: no
// length is trusted beyond the bytes the file still holds, array nesting is
// bounded, and only the architecture text is kept in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "state/types.h"

namespace model {

// Sequential reader of one file through an 8192-byte buffer; never seeks.
// Every read is exact: all the bytes asked for, or an error.
class GgufReader {
 public:
  static constexpr std::size_t buffer_size = 8192;

  // Opens the file for reading; the error is the system's text.
  static core::Result<std::unique_ptr<GgufReader>> open(const std::filesystem::path& path);
  ~GgufReader();
  GgufReader(const GgufReader&) = delete;
  GgufReader& operator=(const GgufReader&) = delete;

  core::Result<void> read_exact(void* out, std::size_t n);
  core::Result<std::uint32_t> read_u32();
  core::Result<std::uint64_t> read_u64();
  // Consumes n bytes without keeping them.
  core::Result<void> skip(std::uint64_t n);

  // Bytes consumed so far.
  std::uint64_t position() const { return position_; }
  // True when the file is known to end before n more bytes.
  bool ends_within(std::uint64_t n) const { return size_ && n > *size_ - std::min(*size_, position_); }

 private:
  GgufReader(int fd, std::optional<std::uint64_t> size);
  core::Result<void> fill();

  int fd_;
  std::optional<std::uint64_t> size_;  // known for regular files
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t position_ = 0;
};

// The reader's text when the file ends inside a field.
inline constexpr const char* gguf_eof_text = "unexpected end of file";
// Arrays nested deeper than this are refused rather than recursed into.
inline constexpr unsigned gguf_max_array_depth = 64;

// One GGUF string (64-bit length, bytes); invalid UTF-8 becomes U+FFFD.
core::Result<std::string> gguf_read_string(GgufReader& reader);
// One array value, the reader standing at its element type code; nested
// arrays included. Strings inside are passed over by length only.
core::Result<void> gguf_skip_value(GgufReader& reader);
// Exactly n bytes, read through and dropped.
core::Result<void> gguf_skip_bytes(GgufReader& reader, std::uint64_t n);

// Block count, embedding length and head counts of the file's architecture.
// Reads only the key/value section. Errors: the I/O text, "bad GGUF magic",
// "unsupported GGUF version {}", "unknown value type {}", "unknown value type
// {} in skip", "general.architecture not found", "{}.block_count not found",
// "{}.embedding_length not found", "{}.attention.head_count not found".
core::Result<state::ModelArch> read_gguf_header(const std::filesystem::path& path);

}  // namespace model
