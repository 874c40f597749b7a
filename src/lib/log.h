#pragma once

// The logger most of this module's sources write to.

#include "core/log.h"

namespace lib {

inline auto logger() { return core::logger("app_lib"); }

}  // namespace lib
