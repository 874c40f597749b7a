/*
 * Draws random bytes from libsodium and hex-encodes them, wiping the raw copy afterwards.
 */
#include "platform/secret_key.h"

#include <sodium.h>

#include <vector>

namespace platform {

core::Result<std::string> random_hex_key(std::size_t bytes) {
  if (sodium_init() < 0) return core::Error{"libsodium 初始化失败"};
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a NUL: 16 bytes need 33 characters here, 32 once it is popped.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  sodium_memzero(raw.data(), raw.size());
  hex.pop_back();  // the terminating NUL
  return hex;
}

}  // namespace platform
