#pragma once

// A safetensors file held in memory: an 8-byte little-endian header length,
// a JSON header naming each tensor's element type, shape and byte range, then
// the data.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tokenizer {

struct TensorView {
  std::string dtype;               // as the format spells it: "F32", "BF16" …
  std::vector<std::uint64_t> shape;
  std::string_view data;           // raw little-endian bytes, inside the file's buffer
};

class SafeTensors {
 public:
  // Checks the header and every tensor's range against the buffer; the
  // object keeps the buffer.
  static core::Result<SafeTensors> parse(std::string bytes);

  // The tensor of that name, or an error naming it.
  core::Result<TensorView> tensor(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };
  std::string bytes_;
  std::uint64_t data_start_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The data as consecutive little-endian 32-bit floats (a trailing partial
// element is ignored).
std::vector<float> decode_f32(std::string_view data);

}  // namespace tokenizer
