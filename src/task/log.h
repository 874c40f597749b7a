#pragma once

// The logger most of this module's sources write to.

#include "core/log.h"

namespace task {

inline auto logger() { return core::logger("app_lib::task"); }

}  // namespace task
