#pragma once

// Builds safetensors files in memory for tests: tensors of any element type
// name, F32 data written little-endian.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

struct TensorSpec {
  std::string name;
  std::string dtype = "F32";
  std::vector<float> values;  // F32 data; other types get 2 bytes per value
};

inline std::string safetensors_bytes(const std::vector<TensorSpec>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto& t : tensors) {
    const std::size_t begin = data.size();
    for (float v : t.values) {
      if (t.dtype == "F32") {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int b = 0; b < 4; ++b) data += static_cast<char>((bits >> (8 * b)) & 0xFF);
      } else {
        data += std::string(2, '\0');
      }
    }
    header[t.name] = {{"dtype", t.dtype},
                      {"shape", {t.values.size()}},
                      {"data_offsets", {begin, data.size()}}};
  }
  const std::string text = header.dump();
  std::string out;
  for (int b = 0; b < 8; ++b) out += static_cast<char>((static_cast<std::uint64_t>(text.size()) >> (8 * b)) & 0xFF);
  return out + text + data;
}

}  // namespace testing_support
