#pragma once

// The external-load pause: while the owner's own programs load the GPU and
// the node runs no task, every gate is held closed; the resume reopens exactly
// the gates the pause holds (not those closed by a drain or instance_down)
// and resets the calibrators, whose figures under foreign load mean nothing.
//
//   node::start_external_load_monitor(app);        // at every model load
//   node::close_gate_for_service(*instance);       // a drain or restart takes the gate over
//   node::reopen_gate_after_restart(app, *instance);

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/runtime.h"
#include "engine/health_clock.h"
#include "engine/instance.h"
#include "state/types.h"

namespace state { class App; }

namespace node {

// Closes the gate for a drain or a restart; a hold of the pause on it ends, so
// a resume cannot reopen it under the drain.
void close_gate_for_service(engine::EngineInstance& instance);

// Reopens the gate after a restart, unless intake is paused for external
// load (the pause then holds it and its resume opens it) or a node stop
// runs (it keeps every gate shut).
void reopen_gate_after_restart(state::App& app, engine::EngineInstance& instance);

// Thresholds and cycle counts of the configuration; 0 cycles read as 1.
struct ExternalLoadLimits {
  std::uint32_t pause_util = 90;    // percent, reached counts
  std::uint32_t resume_util = 50;   // percent, strictly below counts
  std::uint32_t pause_cycles = 3;
  std::uint32_t resume_cycles = 4;
};
ExternalLoadLimits external_load_limits(const state::ConcurrencyConfig& config);
// gpuExternalSampleSec, at least 1 s.
std::chrono::seconds external_load_sample_period(const state::ConcurrencyConfig& config);

// The monitor's own view, private to its task.
struct ExternalLoadState {
  bool paused = false;
  std::uint32_t pause_count = 0;
  std::uint32_t resume_count = 0;
};
enum class ExternalLoadStep { none, pause, resume };
// One sampling cycle with a utilisation value.
ExternalLoadStep external_load_step(ExternalLoadState& state, const ExternalLoadLimits& limits, std::uint32_t util,
                                    bool llama_loaded, std::uint32_t in_flight);

// Aborts a running monitor, reopens the gates a pause of it still holds,
// clears external_load_paused and starts a new monitor (handle in
// external_load_task).
void start_external_load_monitor(state::App& app);

// Where the monitor reads time and the GPU's utilisation.
struct ExternalLoadSources {
  const engine::HealthClock* clock = &engine::system_health_clock();
  std::function<std::optional<std::uint32_t>()> gpu_util;  // empty: the GPU sampler
};
core::Task<void> external_load_monitor_loop(state::App& app, ExternalLoadSources sources = {});

// Holds every open gate closed, sends a heartbeat, tells the page.
void external_load_pause(state::App& app, std::uint32_t util);
// Resets the calibrators, reopens the held gates, sends a heartbeat, tells the page.
void external_load_resume(state::App& app);

}  // namespace node
