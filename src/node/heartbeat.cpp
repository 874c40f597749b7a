/*
 * Runs the periodic heartbeat of a connected node and, on the same beat, adapts how many tasks
 * each llama gate admits. Each pass takes the current settings from the application state, adjusts
 * the concurrency, builds the payload with the resulting total, adds machine and model metrics
 * when they are due, sends it and sleeps. The loop ends itself when the node id or the connection
 * is gone, and restart_heartbeat_task replaces it, which the register acknowledgement does.
 * Concurrency changes are damped by pending values kept on each instance, so they outlive a
 * replaced loop.
 */
#include "node/heartbeat.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "engine/engine.h"
#include "gpu/sampler.h"
#include "inference/calibrator.h"
#include "node/messages.h"
#include "state/app.h"
#include "ws/ws.h"
#include "node/log.h"

namespace node {

namespace asio = boost::asio;

namespace {


template <class T>
void put(nlohmann::json& out, const char* key, const std::optional<T>& value) {
  // An unknown figure leaves its key out of the object instead of sending null or a made-up zero.
  if (value) out[key] = *value;
}

// What one metrics collection reads of the machine (blocking).
struct MachineReading {
  gpu::GpuSample gpu;
  float cpu_usage = 0.0f;
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
};

MachineReading read_machine(gpu::SystemInfoReader& reader) {
  MachineReading r;
  r.gpu = gpu::sample_gpu();
  reader.refresh_cpu();
  reader.refresh_memory();
  r.cpu_usage = reader.cpu_usage();
  r.total_memory = reader.total_memory();
  // Capped so that total minus available, computed unsigned for the memory in use, cannot wrap
  // around to a huge number.
  r.available_memory = std::min(reader.available_memory(), r.total_memory);
  return r;
}

}  // namespace

nlohmann::json to_json(const NodeMetrics& m) {
  nlohmann::json out = nlohmann::json::object();
  put(out, "gpuUtil", m.gpuUtil);
  put(out, "gpuTempC", m.gpuTempC);
  put(out, "vramUsedMb", m.vramUsedMb);
  put(out, "cpuUtil", m.cpuUtil);
  put(out, "memUsedGb", m.memUsedGb);
  put(out, "inflight", m.inflight);
  put(out, "nComputeDyn", m.nComputeDyn);
  put(out, "launchConcurrency", m.launchConcurrency);
  put(out, "modeCap", m.modeCap);
  put(out, "vramRatio", m.vramRatio);
  put(out, "targetTokS", m.targetTokS);
  put(out, "bandwidthGain", m.bandwidthGain);
  put(out, "emaTotalTokS", m.emaTotalTokS);
  put(out, "calibratorSamples", m.calibratorSamples);
  put(out, "loadedModel", m.loadedModel);
  return out;
}

// Divides by 1024 three times and rounds to two decimals: 8,000,000,000 bytes are 7.4506, times
// 100 rounds to 745, so 7.45 is reported.
double mem_used_gb(std::uint64_t used_bytes) {
  const double gib = static_cast<double>(used_bytes) / 1024.0 / 1024.0 / 1024.0;
  return std::round(gib * 100.0) / 100.0;
}

// An interval of 0 becomes 1 s; without the floor the loop would send beats with no pause between
// them.
std::chrono::seconds heartbeat_sleep(std::uint64_t interval_sec) {
  return std::chrono::seconds(std::max<std::uint64_t>(interval_sec, 1));
}

void restart_heartbeat_task(state::App& app) {
  app.state().heartbeat_task.with([&](core::TaskHandle& handle) {
    if (handle.valid()) {
      // Aborted before the handle is overwritten, since afterwards this state no longer leads to
      // the old loop and two loops could be sending beats.
      handle.abort();
      logger()->warn("aborted stale heartbeat task before respawn");
    }
    handle = app.spawn(heartbeat_loop(app), "heartbeat");
  });
}

// A new target must hold for hysteresisBeats consecutive calls before it is applied. With 3 beats
// and an effective value of 2, a target of 4 gives streaks 1, 2 and 3, and the third call sets the
// gate to 4; a different target in between starts again at 1. As each call counts as one beat,
// extra calls would shorten the delay.
std::uint32_t adjust_effective_concurrency(state::App& app) {
  const auto config = app.state().concurrency_config.get();
  const bool full = app.state().concurrency_full.get();
  const std::uint32_t beats = std::max<std::uint32_t>(config.hysteresisBeats, 1);
  const auto& profile = full ? config.full : config.idle;
  const auto mode = state::to_text(full ? state::ConcurrencyMode::full : state::ConcurrencyMode::idle);

  for (const auto& instance : engine::list_instances(app)) {
    if (instance->kind != engine::EngineKind::llama) continue;
    const double t = full ? instance->t_full : instance->t_idle;
    const std::uint32_t n_compute =
        instance->calibrator ? inference::calibrator_slots(*instance->calibrator, t, profile.bandwidthGain) : 1;
    // The smallest of computed slots, launch slots and mode cap, but at least 1: with 6, 4 and 3
    // the target is 3, and a computed 0 or a cap of 0 gives 1, so a gate is never set to zero
    // capacity here.
    const std::uint32_t target =
        std::min(std::max(std::min(n_compute, instance->np.load()), 1u), std::max(profile.modeCap, 1u));

    std::uint32_t streak = 1;
    if (target == instance->pending_concurrency.load()) {
      streak = instance->pending_beats.fetch_add(1) + 1;
    } else {
      instance->pending_concurrency.store(target);
      instance->pending_beats.store(1);
    }
    if (streak < beats || target == instance->effective_concurrency.load()) continue;
    if (instance->gate) instance->gate->set_capacity(target);  // wakes the waiting tasks when it grew
    const auto previous = instance->effective_concurrency.exchange(target);
    logger()->info("concurrency adjusted: model={} {} -> {} (launch={} n_compute={} mode={} mode_cap={} t={})",
                   instance->model_name, previous, target, instance->np.load(), n_compute, mode, profile.modeCap, t);
  }
  // Summed after the changes, so the beat being built already announces the new capacity.
  return engine::total_gate_capacity(app);
}

void fill_node_metrics(state::App& app, NodeMetrics& m) {
  const auto primary = engine::primary_llama_instance(app);
  const bool full = app.state().concurrency_full.get();
  const auto config = app.state().concurrency_config.get();
  const auto loaded = app.state().loaded_model.get();
  const auto& profile = full ? config.full : config.idle;

  // Without a primary llama instance the launch concurrency is reported as 1 and the target speed
  // as 60, while the calibrator figures stay unset and so drop out of the JSON.
  m.launchConcurrency = primary ? primary->np.load() : 1;
  const double target = primary ? (full ? primary->t_full : primary->t_idle) : 60.0;
  m.targetTokS = target;
  if (primary && primary->calibrator) {
    const auto& calibrator = *primary->calibrator;
    m.nComputeDyn = inference::calibrator_slots(calibrator, target, profile.bandwidthGain);
    m.emaTotalTokS = inference::calibrator_estimate(calibrator);
    m.calibratorSamples = inference::calibrator_samples(calibrator);
  }
  m.modeCap = profile.modeCap;
  m.vramRatio = profile.vramRatio;
  m.bandwidthGain = profile.bandwidthGain;
  if (loaded) m.loadedModel = *loaded;
}

core::Task<void> heartbeat_loop(state::App& app) {
  auto reader = std::make_shared<gpu::SystemInfoReader>();
  std::optional<std::chrono::steady_clock::time_point> last_metrics;
  for (;;) {
    auto& s = app.state();
    const auto node_id = s.node_id.get();
    const auto interval = s.heartbeat_interval_sec.get();
    const auto metric_interval = std::chrono::seconds(s.metric_interval_sec.get());
    const auto status = s.ws_status.get();
    // Runs ahead of the connection check, so even the pass that ends the loop counts as a
    // hysteresis beat.
    const std::uint32_t max_concurrency = adjust_effective_concurrency(app);
    if (!node_id || status != state::WsStatus::connected) co_return;

    auto beat = build_heartbeat_payload(app, *node_id, max_concurrency);
    logger()->debug("heartbeat sent: node_id={} max_concurrency={}", *node_id, max_concurrency);
    const auto now = std::chrono::steady_clock::now();
    // The first beat of a loop carries metrics, later ones only once the metric interval has
    // passed: with beats every 10 s and an interval of 30 s, about every third.
    if (!last_metrics || now - *last_metrics >= metric_interval) {
      // Stamped before the reading, so a slow reading does not push the next one back.
      last_metrics = now;
      // The job holds its own reference to the reader, which therefore stays alive even if the
      // loop goes away during the reading.
      auto job = [reader] { return read_machine(*reader); };
      const MachineReading reading = co_await app.runtime().spawn_blocking(std::move(job));
      // A loop replaced while it read the machine sends nothing more.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
      NodeMetrics metrics;
      metrics.gpuUtil = reading.gpu.gpuUtil;
      metrics.gpuTempC = reading.gpu.gpuTempC;
      metrics.vramUsedMb = reading.gpu.vramUsedMb;
      metrics.cpuUtil = gpu::whole_percent(reading.cpu_usage);
      metrics.memUsedGb = mem_used_gb(reading.total_memory - reading.available_memory);
      metrics.inflight = s.active_tasks.get();
      fill_node_metrics(app, metrics);
      beat["metrics"] = to_json(metrics);
    }
    ws::ws_send(app, core::json::message_text(beat));
    // The sleep starts after the work, so the real period is the interval plus the time this pass
    // took.
    co_await core::sleep_for(heartbeat_sleep(interval));
  }
}

}  // namespace node
