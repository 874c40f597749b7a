#pragma once

// The logger most of this module's sources write to.

#include "core/log.h"

namespace ws {

inline auto logger() { return core::logger("app_lib::ws"); }

}  // namespace ws
