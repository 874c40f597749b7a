#pragma once

// The "loaded" report of a model whose load found the WebSocket loop already
// on its way: it waits for that connection and reports the model itself.

#include <chrono>

#include "core/runtime.h"
#include "engine/instance.h"

namespace state { class App; }

namespace node {

// How long the report waits for the connection, and how often it looks.
inline constexpr std::chrono::seconds self_report_wait{30};
inline constexpr std::chrono::milliseconds self_report_poll{200};

// Polls until the socket is connected (then reports "loaded" unless the
// instance failed its probe or is no longer the one registered under its
// name, and sends a heartbeat), the user stopped the node (silently), or the
// wait ran out (the replay after the next register acknowledgement reports it).
core::Task<void> self_report_loaded(state::App& app, engine::InstancePtr instance);

}  // namespace node
