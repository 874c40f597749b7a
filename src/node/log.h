#pragma once

// The loggers this module's sources write to.

#include "core/log.h"

namespace node {

inline auto logger() { return core::logger("app_lib::node"); }
inline auto recovery_logger() { return core::logger("app_lib::node::recovery"); }
// The node's part of each WebSocket connection (token, configuration refresh):
// logged beside the transport's own lines.
inline auto connection_logger() { return core::logger("app_lib::ws"); }
// The engine watchdog and instance_down.
inline auto watchdog_logger() { return core::logger("app_lib::engine::watchdog"); }
// The external-load monitor.
inline auto external_load_logger() { return core::logger("app_lib::inference::external_load"); }

}  // namespace node
