#pragma once

// The chat mode: the completion body for llama-server, the engine's time
// limit, and the run that relays every streamed piece as token_stream.

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.h"
#include "engine/instance.h"
#include "task/message.h"
#include "task/report.h"

namespace state { class App; }

namespace task {

// The chat completions body (a generic map, keys sorted): the task's fields
// under llama-server's names, stream true, timings_per_token false; absent
// optional fields are left out.
nlohmann::json build_chat_request_body(const AutoregressiveTask& task);

// The engine's time limit: the remote inference total + 10 s, else 130 s.
std::chrono::seconds chat_time_limit(std::optional<std::uint64_t> inference_total_sec);

// Runs the task on the instance's chat engine. Deltas go out as token_stream
// 1..n, a successful answer with n > 0 closes with n + 1 (empty, isLast);
// the calibrator takes a sample of a long enough answer.
core::Task<TaskOutcome> run_chat_task(state::App& app, engine::InstancePtr instance, const AutoregressiveTask& task);

}  // namespace task
