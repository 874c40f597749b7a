#pragma once

// The logger most of this module's sources write to.

#include "core/log.h"

namespace model {

inline auto logger() { return core::logger("app_lib::model"); }

}  // namespace model
