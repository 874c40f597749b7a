#pragma once

// Fresh random keys for local peers (an engine's access key), from libsodium.

#include <cstddef>
#include <string>

#include "core/result.h"

namespace platform {

// `bytes` random bytes as lower-case hex (twice as many characters).
core::Result<std::string> random_hex_key(std::size_t bytes);

}  // namespace platform
