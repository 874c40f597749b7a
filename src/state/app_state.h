#pragma once

// The one process-wide state. Each field sits behind its own lock, held only
// to read or replace it; values shared beyond the lock are reference-counted.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/async_mutex.h"
#include "core/async_shared_mutex.h"
#include "core/guarded.h"
#include "core/runtime.h"
#include "state/cancel_marks.h"
#include "state/types.h"

namespace engine {
struct EngineInstance;
class EngineJob;
}
namespace gpu { struct SharedSystemReader; }
namespace model { struct DownloadControl; }
namespace ws { class OutboundQueue; }

namespace state {

// How the last attempt of a model download failed, kept in memory: on a full
// disk its record cannot be written, and the record on disk then still says
// it was downloading.
struct ModelDownloadFailure {
  std::string message;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::int64_t updated_at = 0;
};

// A task result made while the node had no connection, kept for the next
// accepted register.
struct HeldTaskResult {
  std::string text;  // the task_result message as it goes out
  std::string inference_id;
  bool success = false;
  std::uint64_t total_ms = 0;
  std::chrono::steady_clock::time_point made_at;
};

// How the node stops so far have ended: one that finds another in flight
// waits for it and answers with its outcome (lib/node_commands).
struct NodeStops {
  std::uint64_t finished = 0;
  std::optional<std::string> last_error;  // of the latest stop that ended
};

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Configuration and credentials.
  core::Guarded<config::Config> config;
  core::Guarded<std::optional<std::string>> jwt;
  core::Guarded<std::optional<std::string>> node_token;
  core::Guarded<std::optional<std::string>> refresh_token;
  core::AsyncMutex refresh_lock;  // held across awaits, as mode_switch_lock is
  std::mutex auth_file_lock;      // one auth.json writer at a time; taken before the slot locks

  // Node and connection.
  core::Guarded<std::optional<std::int64_t>> node_id;
  core::Guarded<WsStatus> ws_status{WsStatus::disconnected};
  core::Guarded<std::shared_ptr<ws::OutboundQueue>> ws_sender;
  core::Guarded<core::TaskHandle> ws_task;
  core::Guarded<core::TaskHandle> ws_writer_task;  // the writer of the latest connection
  core::Guarded<core::TaskHandle> heartbeat_task;
  core::Guarded<core::TaskHandle> recovery_task;
  core::Guarded<core::TaskHandle> external_load_task;
  core::Guarded<bool> user_stopped{false};
  core::Guarded<std::optional<std::string>> machine_id;
  std::mutex node_lifecycle_lock;

  // Engines, tasks and capacity.
  // Declared before the registry so that it ends after every engine child's handle.
  core::Guarded<std::shared_ptr<engine::EngineJob>> engine_job;
  core::Guarded<std::map<std::string, std::shared_ptr<engine::EngineInstance>>> engine_registry;
  // Ports promised to loads in progress, so a second load does not pick them.
  core::Guarded<std::set<std::uint16_t>> reserved_ports;
  // Models whose load runs now: a second load of one of them is refused.
  core::Guarded<std::set<std::string>> models_loading;
  // The turn of each model's life (state/model_turn.h), made at its first use.
  core::Guarded<std::map<std::string, std::shared_ptr<core::AsyncMutex>>> model_turns;
  // A logout is taking the node down: nothing joins for the account that leaves.
  std::atomic<bool> logging_out{false};
  // One stop of the node at a time (stop_node, logout, the exit), held
  // across its drain; `node_stopping` is set while one runs, so a restart
  // that ends meanwhile leaves the gates the stop closed shut.
  core::AsyncMutex node_stop_lock;
  core::Guarded<NodeStops> node_stops;
  std::atomic<bool> node_stopping{false};
  // Set by the exit (steady-clock ticks since its epoch; 0: none): a stop in
  // flight ends its drain by then, whatever limit it began with.
  std::atomic<std::int64_t> exit_drain_deadline{0};
  // Orphan-engine report texts waiting for the next successful registration.
  core::Guarded<std::vector<std::string>> pending_orphan_reports;
  // Task results waiting for the next successful registration, oldest first.
  core::Guarded<std::deque<HeldTaskResult>> held_task_results;
  core::Guarded<LlamaStatus> llama_status;
  core::Guarded<std::optional<std::string>> loaded_model;
  core::Guarded<std::optional<SelfProbeResult>> self_probe_result;
  core::Guarded<std::uint32_t> active_tasks{0};
  CancelMarks cancelled_inference_ids;  // under its own lock
  core::Guarded<bool> concurrency_full{false};
  core::AsyncMutex mode_switch_lock;  // one mode switch at a time, held across its restarts
  core::Guarded<ConcurrencyConfig> concurrency_config;
  core::Guarded<std::uint64_t> heartbeat_interval_sec{10};
  core::Guarded<std::uint64_t> metric_interval_sec{30};
  core::Guarded<std::optional<std::uint64_t>> inference_total_sec;
  core::Guarded<std::optional<GpuInfo>> gpu_info_cache;
  // The system-information reader of get_machine_metrics, made at its first call.
  core::Guarded<std::shared_ptr<gpu::SharedSystemReader>> machine_metrics_reader;
  std::atomic<bool> external_load_paused{false};
  std::atomic<bool> engine_upgrade_deferred{false};
  // One per engine kind, by its value: install, upgrade and removal take it
  // alone, loads of the kind share it, so a kind folder is never replaced
  // under a starting engine while loads of two models run side by side.
  std::array<core::AsyncSharedMutex, engine_kind_count> engine_kind_locks;
  std::atomic<bool> voice_topup_running{false};

  // Per-model caches, keyed by model name.
  core::Guarded<std::map<std::string, std::shared_ptr<model::DownloadControl>>> model_downloads;
  // Until the model's next download attempt or cancel.
  core::Guarded<std::map<std::string, ModelDownloadFailure>> model_download_failures;
  core::Guarded<std::map<std::string, ModelArch>> model_arch_cache;
  core::Guarded<std::map<std::string, ModelLaunchParams>> launch_config_cache;
  core::Guarded<std::map<std::string, std::map<std::string, std::string>>> engine_params_cache;
  core::Guarded<std::map<std::string, double>> catalog_seed;
  core::Guarded<std::map<std::string, std::uint64_t>> catalog_min_vram;
  // The files of each model that needs a download, as the last catalog named them.
  core::Guarded<std::map<std::string, std::vector<ModelFileSpec>>> catalog_files;
  // Model name → file name → the size in bytes the last catalog read gives
  // the file, so that a file is judged by it when a fresh read fails.
  core::Guarded<std::map<std::string, std::map<std::string, std::uint64_t>>> catalog_file_sizes;
};

// Takes the flag in one atomic exchange: true for exactly one taker.
inline bool take_flag(std::atomic<bool>& flag) { return flag.exchange(false); }

}  // namespace state
