#pragma once

// The logger of the port reclaim and the orphan sweep.

#include "core/log.h"

namespace engine {

inline auto reclaim_logger() { return core::logger("app_lib::engine::port_reclaim"); }

}  // namespace engine
