/*
 * Turns the raw bytes of a tensor container into named views over one buffer. Parsing does the
 * checking up front: header length, JSON, element types, shapes and byte ranges are verified
 * before an object is returned. Lookup can therefore slice the kept buffer without checking ranges
 * again. The views point into that buffer, so the object must outlive them. A separate decoder
 * copies such a view into floats.
 */
#include "tokenizer/safetensors.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tokenizer {

using nlohmann::json;

namespace {

// The format's limit; it keeps a corrupt length from claiming the whole file.
constexpr std::uint64_t max_header_bytes = 100'000'000;

// Bytes per element of each element type the format names.
std::optional<std::uint64_t> dtype_size(std::string_view dtype) {
  static constexpr std::pair<std::string_view, std::uint64_t> sizes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2},
      {"F16", 2},  {"BF16", 2}, {"I32", 4}, {"U32", 4},     {"F32", 4},     {"F64", 8}, {"I64", 8},
      {"U64", 8}};
  for (const auto& [name, size] : sizes) {
    if (name == dtype) return size;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

core::Result<SafeTensors> SafeTensors::parse(std::string bytes) {
  // This check comes first: the length loop reads eight bytes, and size() - 8 below would wrap on
  // a shorter buffer.
  if (bytes.size() < 8) return core::Error{"safetensors: file shorter than its header length"};
  std::uint64_t header_len = 0;
  // Starting from the highest byte makes the result independent of the host's byte order: 10 01
  // followed by six zero bytes (hex) gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(bytes[i]);
  if (header_len > max_header_bytes) return core::Error{"safetensors: header too large"};
  if (header_len > bytes.size() - 8) return core::Error{"safetensors: header runs past the end of the file"};

  const json header = json::parse(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(header_len),
                                  nullptr, false);
  if (header.is_discarded() || !header.is_object()) return core::Error{"safetensors: header is not a JSON object"};

  SafeTensors file;
  file.data_start_ = 8 + header_len;
  // Header offsets count from the start of the data, not of the file, so they are compared with
  // this size.
  const std::uint64_t data_size = bytes.size() - file.data_start_;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    if (!info.is_object()) return core::Error{fmt::format("safetensors: tensor {} is not an object", name)};
    const auto dtype = info.find("dtype");
    const auto shape = info.find("shape");
    const auto offsets = info.find("data_offsets");
    if (dtype == info.end() || !dtype->is_string() || shape == info.end() || !shape->is_array() ||
        offsets == info.end() || !offsets->is_array() || offsets->size() != 2) {
      return core::Error{fmt::format("safetensors: tensor {} lacks dtype, shape or data_offsets", name)};
    }
    Entry e;
    e.dtype = dtype->get<std::string>();
    const auto element = dtype_size(e.dtype);
    if (!element) return core::Error{fmt::format("safetensors: tensor {} has unknown dtype {}", name, e.dtype)};
    // An empty shape leaves the count at 1, so a scalar F32 needs 4 bytes.
    std::uint64_t count = 1;
    for (const json& d : *shape) {
      const auto n = unsigned_of(d);
      if (!n) return core::Error{fmt::format("safetensors: tensor {} has a bad shape", name)};
      // Dividing first detects overflow before the product is made; a zero dimension skips the
      // division and makes the count 0.
      if (*n != 0 && count > std::numeric_limits<std::uint64_t>::max() / *n) {
        return core::Error{fmt::format("safetensors: tensor {} has a bad shape", name)};
      }
      count *= *n;
      e.shape.push_back(*n);
    }
    const auto begin = unsigned_of((*offsets)[0]);
    const auto end = unsigned_of((*offsets)[1]);
    // Requiring begin <= end also keeps the subtraction below from wrapping.
    if (!begin || !end || *begin > *end || *end > data_size) {
      return core::Error{fmt::format("safetensors: tensor {} lies outside the data", name)};
    }
    // For example, F32 with shape [2, 3] needs 6 * 4 = 24 bytes, so offsets 8 and 32 pass.
    if (count > std::numeric_limits<std::uint64_t>::max() / *element || count * *element != *end - *begin) {
      return core::Error{fmt::format("safetensors: tensor {} size does not match its shape", name)};
    }
    e.begin = *begin;
    e.end = *end;
    file.entries_.emplace(name, std::move(e));
  }
  // Entries hold offsets rather than pointers, so moving the buffer leaves them valid.
  file.bytes_ = std::move(bytes);
  return file;
}

core::Result<TensorView> SafeTensors::tensor(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return core::Error{fmt::format("safetensors: no tensor named {}", name)};
  const Entry& e = it->second;
  // The element type and shape are copied, while the data is a view into bytes_.
  return TensorView{e.dtype, e.shape,
                    std::string_view(bytes_).substr(data_start_ + e.begin, e.end - e.begin)};
}

std::vector<float> decode_f32(std::string_view data) {
  std::vector<float> out(data.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Assembles the bits by value, so host byte order and alignment do not matter: 00 00 80 3F
    // becomes 0x3F800000, which is 1.0f.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(data[i * 4 + b]);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

}  // namespace tokenizer
