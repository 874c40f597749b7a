#pragma once

// The commands that take the node or one of its models down, and the retry of
// a refused registration.

#include <string>

#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace lib {

namespace texts {
inline constexpr std::string_view engine_stop_failed = "引擎停止失败: ";
inline constexpr std::string_view model_not_loaded = "模型未加载";
inline constexpr std::string_view retry_while_disconnected = "连接已断开，平台会自动重连并重新注册，请稍候";
}  // namespace texts

// stop_node: while registered, closes every gate, announces draining and
// waits for the tasks in flight (at most the drain limit), then pauses 1 s;
// then model by model reports "unloaded", stops the engine, frees its port
// and removes the instance; the tasks the stop cut or released queue their
// results (at most 5 s, scaled); last the node goes offline. A port that
// cannot be freed ends it with "引擎停止失败: …" and leaves the node online.
core::Task<core::Result<void>> stop_node(state::App& app);

// The exit's stop while the node is registered: stop_node with a drain of
// 5 s, after which the engines stop and what still ran reports its failure;
// the deregister goes last and the writer gets 2 s to send it. A stop that
// fails still takes the node offline. Nothing without a node.
core::Task<void> stop_node_for_exit(state::App& app);

// unload_model: closes the model's gate, reports "unloaded", drains it,
// stops its engine, removes it and republishes the llama status; the node
// goes offline when it was the last model. "模型未加载" for an unknown model.
core::Task<core::Result<void>> unload_model(state::App& app, std::string model_name);

// logout: while the node is registered, first takes it off the platform as
// stop_node does (drain, deregister), so it works no longer for the account
// that leaves; then drops the results held for a reconnect and clears the
// credentials. A stop that fails is logged, the node still goes offline and
// the logout goes on; without a node it only clears the credentials.
core::Task<core::Result<void>> logout(state::App& app);

// retry_register: while connected and not stopped by the user, self-probes
// the primary llama instance and sends register again.
core::Task<core::Result<void>> retry_register(state::App& app);

}  // namespace lib
