#pragma once

// Commands of the account pages whose bodies need this machine's identity,
// which the node module owns: the wrappers hand it down.

#include <string>

#include "core/result.h"
#include "core/runtime.h"
#include "earnings/account_info.h"

namespace state { class App; }

namespace lib {

// The machine identity as the node computes it, without caching it.
std::string uncached_machine_id(state::App& app);

core::Task<core::Result<earnings::NodeInfo>> get_node_info(state::App& app);
core::Task<core::Result<void>> submit_feedback(state::App& app, std::string content);

}  // namespace lib
