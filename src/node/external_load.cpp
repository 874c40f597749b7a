/*
 * Samples GPU utilisation at a configured period and closes the gates when the GPU is busy
 * although the node itself runs no task, then opens them again once utilisation has fallen. The
 * loop feeds each sample to a pure step function that counts consecutive cycles, and acts on the
 * pause or resume it returns. Pause, resume and restarts coordinate through two atomics: the
 * application-wide external_load_paused flag and a held_by_external_load mark on each instance,
 * which says that the pause may reopen that gate.
 */
#include "node/external_load.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "gpu/sampler.h"
#include "inference/calibrator.h"
#include "node/messages.h"
#include "state/app.h"
#include "node/log.h"

namespace node {

namespace {

// The exchange claims the mark, so of two callers that meet here only one opens the gate. A gate
// closed without the mark, as by a drain, stays closed.
void reopen_held_gates(state::App& app) {
  for (const auto& instance : engine::list_instances(app)) {
    if (instance->held_by_external_load.exchange(false)) instance->gate->open();
  }
}

struct LoadSample {
  bool llama_loaded = false;
  std::uint32_t in_flight = 0;
};

// The in-flight sum covers instances of any kind, not just llama, because other engines also load
// the GPU and their work must not be taken for foreign load.
LoadSample own_load(state::App& app) {
  LoadSample sample;
  sample.llama_loaded = engine::primary_llama_instance(app) != nullptr;
  for (const auto& instance : engine::list_instances(app)) sample.in_flight += instance->gate->in_flight();
  return sample;
}

}  // namespace

void close_gate_for_service(engine::EngineInstance& instance) {
  // The mark goes first: if the gate were closed first, a resume between the two steps would still
  // find the mark and open the gate under the drain.
  instance.held_by_external_load.store(false);
  instance.gate->close();
}

void reopen_gate_after_restart(state::App& app, engine::EngineInstance& instance) {
  // A node stop closed every gate and takes the instance out next: no task
  // is admitted that its deregister could overtake.
  if (app.state().node_stopping.load()) return;
  // Marked before the flag is read: a resume that runs in between then finds
  // the mark, and exactly one of the two opens the gate.
  instance.held_by_external_load.store(true);
  // Returning here leaves the gate closed with its mark set, which hands it to the next resume.
  if (app.state().external_load_paused.load()) return;
  if (instance.held_by_external_load.exchange(false)) instance.gate->open();
}

ExternalLoadLimits external_load_limits(const state::ConcurrencyConfig& config) {
  ExternalLoadLimits limits;
  limits.pause_util = config.gpuExternalPauseUtil;
  limits.resume_util = config.gpuExternalResumeUtil;
  limits.pause_cycles = std::max<std::uint32_t>(config.gpuExternalPauseBeats, 1);
  limits.resume_cycles = std::max<std::uint32_t>(config.gpuExternalResumeBeats, 1);
  return limits;
}

std::chrono::seconds external_load_sample_period(const state::ConcurrencyConfig& config) {
  // Far beyond any sensible period; keeps the duration from overflowing.
  constexpr std::uint64_t longest_sec = 1'000'000'000;
  return std::chrono::seconds(std::clamp<std::uint64_t>(config.gpuExternalSampleSec, 1, longest_sec));
}

// With limits 90/50 and 3/4 cycles, an idle node with llama loaded that samples 95, 92, 97 pauses
// on the third; 95, 80, 97 leaves the count at 1, since 80 resets it. While paused, four samples
// in a row below 50 resume, and one of exactly 50 starts the count again. Between the thresholds
// neither state changes. Tasks in flight block a pause but are not considered for a resume.
ExternalLoadStep external_load_step(ExternalLoadState& state, const ExternalLoadLimits& limits, std::uint32_t util,
                                    bool llama_loaded, std::uint32_t in_flight) {
  if (state.paused) {
    if (!llama_loaded || util >= limits.resume_util) {
      state.resume_count = 0;
      return ExternalLoadStep::none;
    }
    if (++state.resume_count < limits.resume_cycles) return ExternalLoadStep::none;
    state.resume_count = 0;
    state.paused = false;
    return ExternalLoadStep::resume;
  }
  if (!llama_loaded || in_flight != 0 || util < limits.pause_util) {
    state.pause_count = 0;
    return ExternalLoadStep::none;
  }
  if (++state.pause_count < limits.pause_cycles) return ExternalLoadStep::none;
  state.pause_count = 0;
  state.paused = true;
  return ExternalLoadStep::pause;
}

void external_load_pause(state::App& app, std::uint32_t util) {
  // Set before the sweep, so a restart that finishes meanwhile sees the pause and leaves its gate
  // held.
  app.state().external_load_paused.store(true);
  for (const auto& instance : engine::list_instances(app)) {
    // Only gates open now are the pause's to reopen later.
    if (instance->gate->is_closed()) continue;
    instance->held_by_external_load.store(true);
    instance->gate->close();
  }
  send_heartbeat_now(app);
  external_load_logger()->warn("external load pause: gpuUtil={} 无平台任务，暂停接单（draining）", util);
  app.emit("external-load-changed", nlohmann::json{{"paused", true}});
}

void external_load_resume(state::App& app) {
  // Cleared before the marks are collected: a restart that sets its mark after the sweep has
  // passed then reads the flag as false and opens its own gate.
  app.state().external_load_paused.store(false);
  for (const auto& instance : engine::list_instances(app)) {
    // Done while the held gates are still closed, so tasks admitted by the resume are measured
    // from the reset state.
    if (instance->calibrator) inference::calibrator_reset(*instance->calibrator);
  }
  reopen_held_gates(app);
  send_heartbeat_now(app);
  external_load_logger()->info("external load resume: gpuUtil 回落，恢复接单（校准已重置回种子）");
  app.emit("external-load-changed", nlohmann::json{{"paused", false}});
}

core::Task<void> external_load_monitor_loop(state::App& app, ExternalLoadSources sources) {
  if (!sources.gpu_util) sources.gpu_util = [] { return gpu::sample_gpu().gpuUtil; };
  // A first reading without a value ends the monitor at once; it is tried again only when a new
  // monitor is started.
  if (!sources.gpu_util()) {
    external_load_logger()->info("external load monitor disabled: gpu util unavailable");
    co_return;
  }
  external_load_logger()->info("external load monitor spawned");
  ExternalLoadState state;
  for (;;) {
    // Period and limits are read anew each cycle, so a changed configuration applies without
    // restarting the monitor.
    const auto period = external_load_sample_period(app.state().concurrency_config.get());
    co_await sources.clock->sleep(period);
    if (!app.state().loaded_model.get()) {
      external_load_logger()->info("external load monitor exiting: engine stopped");
      co_return;
    }
    const auto limits = external_load_limits(app.state().concurrency_config.get());
    const auto util = sources.gpu_util();
    // A missing reading neither advances nor resets the cycle counts; the streak goes on with the
    // next value.
    if (!util) continue;
    const auto own = own_load(app);
    switch (external_load_step(state, limits, *util, own.llama_loaded, own.in_flight)) {
      case ExternalLoadStep::pause: external_load_pause(app, *util); break;
      case ExternalLoadStep::resume: external_load_resume(app); break;
      case ExternalLoadStep::none: break;
    }
  }
}

void start_external_load_monitor(state::App& app) {
  auto& st = app.state();
  auto previous = st.external_load_task.exchange({});
  if (previous.valid()) previous.abort();
  // A pause of the aborted monitor would hold its gates for good: nothing else resumes it.
  reopen_held_gates(app);
  st.external_load_paused.store(false);
  auto handle = app.spawn(external_load_monitor_loop(app), "external-load monitor");
  st.external_load_task.set(std::move(handle));
}

}  // namespace node
