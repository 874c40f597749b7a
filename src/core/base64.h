#pragma once

// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line
// breaks), as engines take media inline.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace core
