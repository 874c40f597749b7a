#pragma once

// The node's way back after an eviction: each attempt repairs what the
// eviction code points at (the llama engine restarted, or every engine
// re-examined), queues a fresh register and waits for the platform's
// verdict; at most six attempts with growing pauses. At most one recovery
// runs; its handle lives in recovery_task, and going offline aborts it.
//
//   node::start_node_recovery(app, "PROBE_FAILED");          // from the eviction notice
//   node::notify_recovery_register_ack(app, success, code);  // from every register_ack
//
// The llama restarts themselves are the App's engine repairs, which lib installs.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.h"

namespace state { class App; }

namespace node {

inline constexpr std::uint64_t RECOVERY_MAX_ATTEMPTS = 6;
inline constexpr std::uint64_t RECOVERY_ACK_TIMEOUT_SECS = 90;
// The pause after attempt n is the entry min(n - 1, 4).
inline constexpr std::array<std::uint64_t, 5> RECOVERY_DELAYS_SECS = {30, 60, 300, 900, 1800};
inline constexpr std::array<std::string_view, 4> ENGINE_RESTART_CODES = {"PROBE_EMPTY", "PROBE_FAILED", "PROBE_TIMEOUT",
                                                                         "INFERENCE_FAIL_THRESHOLD"};
inline constexpr std::string_view ADMIN_FORCE_OFFLINE = "ADMIN_FORCE_OFFLINE";
inline constexpr std::array<std::string_view, 3> TERMINAL_REJECT_CODES = {"CTX_TOO_SMALL", "CLIENT_VERSION_OUTDATED",
                                                                          "ENGINE_VERSION_OUTDATED"};

// The event a register_ack becomes while a recovery runs; the waiting
// recovery listens for it.
inline constexpr std::string_view recovery_register_acked_event = "recovery-register-acked";

namespace recovery_texts {
inline constexpr std::string_view user_stopped = "已停止共享，自动恢复退出";
inline constexpr std::string_view no_engine = "自动恢复退出：模型未加载，请手动开始共享";
inline constexpr std::string_view restart_failed = "自动恢复未成功：引擎重启失败，请手动重启客户端";
inline constexpr std::string_view terminal_reject = "自动恢复未成功：需升级客户端/引擎后重试";
inline constexpr std::string_view exhausted = "自动恢复未成功，需手动处理";
inline constexpr std::string_view hard_restart_failed = "admin 重考硬重启失败: {}";
}  // namespace recovery_texts

// One register_ack as the waiting recovery sees it.
struct RecoveryAck {
  bool success = false;
  std::string code;
};
// success only from a JSON boolean, code only from a string.
RecoveryAck read_recovery_ack(const nlohmann::json& payload);

// Starts the recovery task unless one runs (then only logs the new code).
// The check and the store of the handle happen under one hold of the slot.
void start_node_recovery(state::App& app, std::string_view evict_code);

// Emits "recovery-register-acked" {code, success} while a recovery runs;
// otherwise nothing.
void notify_recovery_register_ack(state::App& app, bool success, std::string_view code);

// "recovery-progress" {attempt, max} and "recovery-failed" {message}.
void emit_recovery_progress(state::App& app, std::uint64_t attempt);
void emit_recovery_failed(state::App& app, std::string_view message);

// The attempts themselves; the task start_node_recovery spawns runs this and
// empties the slot however it ends.
core::Task<void> node_recovery_loop(state::App& app, std::string code);

// The pause after an attempt and the wait for its acknowledgement, scaled.
std::chrono::milliseconds recovery_pause(std::uint64_t attempt);
std::chrono::milliseconds recovery_ack_timeout();

bool is_engine_restart_code(std::string_view code);
bool is_terminal_reject_code(std::string_view code);

}  // namespace node
