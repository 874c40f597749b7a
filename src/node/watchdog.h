#pragma once

// The health watchdog of one engine process of a resident instance: a probe
// of its health path every 10 s; three failed probes in a row take the
// instance down. It ends by itself once the process generation moves on (a
// stop, a restart, instance_down), before it probes again.
//
//   node::spawn_instance_watchdog(app, instance);   // after every engine start

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "engine/health_clock.h"
#include "engine/instance.h"

namespace state { class App; }

namespace node {

inline constexpr std::chrono::seconds watchdog_period{10};
inline constexpr std::chrono::seconds watchdog_probe_timeout{2};
inline constexpr std::uint32_t watchdog_failures_for_down = 3;
// How often the engine's own process is looked at between probes.
inline constexpr std::chrono::seconds watchdog_exit_check{1};

// Starts instance_watchdog_loop detached; no handle is kept.
void spawn_instance_watchdog(state::App& app, engine::InstancePtr instance);

// The watchdog task's body.
core::Task<void> instance_watchdog_loop(state::App& app, engine::InstancePtr instance);

// "http://127.0.0.1:{port}/healthz" for rapidocr, "/health" for the other kinds.
std::string watchdog_probe_url(const engine::EngineInstance& instance);

// A probe that failed while the client itself had no descriptor to spare
// says nothing about the engine: it neither counts nor clears a failure.
enum class ProbeOutcome { healthy, failed, inconclusive };

// The probing cycles: sleep, check the generation, probe. Nothing once the
// generation differs from `start_generation`; the down reason at the third
// failed probe in a row. With `process_exit`, the engine's process is looked
// at every second between the probes: once it has exited it is down at
// once, whatever answers on its port (the probe decides only for a process
// that still runs).
struct WatchdogCycle {
  const engine::HealthClock* clock = nullptr;
  std::function<std::uint64_t()> generation;
  std::uint64_t start_generation = 0;
  std::function<core::Task<ProbeOutcome>()> probe;  // healthy: a 2xx answer
  std::string probe_url;
  // How the engine's process ended, once it has; nothing while it runs.
  std::function<std::optional<std::string>()> process_exit;
};

// The down reason of an engine whose process ended by itself.
std::string engine_exit_reason(std::optional<int> exit_code, std::optional<int> signal);
core::Task<std::optional<std::string>> watch_until_down(WatchdogCycle cycle);

}  // namespace node
