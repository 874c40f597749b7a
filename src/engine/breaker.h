#pragma once

// The circuit breaker of an instance: engine-level task failures (texts with
// the "[engine-unhealthy]" marker) that come close together trip it, and a
// trip restarts the engine through the shell's restart task; the fourth trip
// with no successful task in between takes the instance down.
//
//   engine::record_engine_failure(app, instance);          // from the task run
//   engine::record_engine_success(*instance);              // the same, on success
//   auto trip = engine::begin_breaker_restart(*instance, now);  // in the restart task
//
// All state is the instance's breaker counters, which only these functions
// touch; times come from the health clock.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/health_clock.h"
#include "engine/instance.h"

namespace state { class App; }

namespace engine {

// An interval up to this long continues a run of failures.
inline constexpr std::uint64_t breaker_failure_window_ms = 300000;
inline constexpr std::uint32_t breaker_trip_failures = 3;
// No trip within this long of the last one.
inline constexpr std::uint64_t breaker_trip_cooldown_ms = 300000;
// The trip number that takes the instance down instead of restarting it.
inline constexpr std::uint32_t breaker_down_trip = 4;

enum class BreakerStep {
  counted,  // the run goes on, below the threshold
  cooling,  // a full run inside the cooldown: used up without a trip
  trip,     // the caller starts the restart task
};

// Counts one failure at `now_ms` into the instance's breaker fields.
BreakerStep count_engine_failure(EngineInstance& instance, std::uint64_t now_ms);

// Counts the failure; on a trip logs it, reports "engine_breaker" and starts
// the shell's restart task. Never waits, never fails.
void record_engine_failure(state::App& app, const InstancePtr& instance,
                           const HealthClock& clock = system_health_clock());

// A successful task: the failure run and the trip count start afresh.
void record_engine_success(EngineInstance& instance);

// The same for an engine reset by hand (the admin's force offline).
void reset_breaker(EngineInstance& instance);

// The restart task's first steps: nothing when another restart of the
// instance runs (that trip counts nothing), else the trip number, with
// last_trip_ms set to `now_ms`. end_breaker_restart must follow a number.
std::optional<std::uint32_t> begin_breaker_restart(EngineInstance& instance, std::uint64_t now_ms);
void end_breaker_restart(EngineInstance& instance);

// A copy of the instance's counters.
struct BreakerCounts {
  std::uint32_t consecutive_failures = 0;
  std::uint64_t last_failure_ms = 0;
  std::uint64_t last_trip_ms = 0;
  std::uint32_t cumulative_trips = 0;
};
BreakerCounts breaker_counts(const EngineInstance& instance);

// The reason of the trip that takes the instance down.
std::string breaker_down_reason(std::uint32_t trip);

}  // namespace engine
