#pragma once

// The loggers this module's sources write to.

#include "core/log.h"

namespace node {

inline auto logger() { return core::logger("app_lib::node"); }
inline auto recovery_logger() { return core::logger("app_lib::node::recovery"); }

}  // namespace node
