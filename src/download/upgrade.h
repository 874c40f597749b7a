#pragma once

// Keeping installed engine runtimes at the build the platform names: the
// upgrade of one kind, the update check over every kind, and their commands.

#include <string>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/kind.h"

namespace state { class App; }

namespace download {

namespace texts {
inline constexpr std::string_view upgrade_self_test_failed = "引擎升级自检失败";
}  // namespace texts

// Replaces the kind's runtime with the policy's package (also when none is
// installed) under the kind's lock, records it, tests it and emits
// "engine-upgraded". No progress events. An empty package list succeeds
// without change.
core::Task<core::Result<void>> upgrade_engine(state::App& app, engine::EngineKind kind);

// Goes through every kind in turn: an installed kind whose build differs from
// the policy's is upgraded at once, or, while a model of it is loaded, left
// for later with AppState::engine_upgrade_deferred set. llama is skipped when
// the user chose the engine folder. Reports only through log lines and
// "engine-upgraded"; may run at any time.
core::Task<void> check_engine_updates(state::App& app);

// The update_engine command.
core::Task<core::Result<void>> update_engine(state::App& app, std::string engine_type);
// The check_engine_update command: the whole check, never failing.
core::Task<void> check_engine_update(state::App& app);

}  // namespace download
