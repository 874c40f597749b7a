/*
 * Turns repeated engine failures into a restart by keeping counters on the instance. A failure
 * goes through count_engine_failure, and when that answers trip, record_engine_failure reports a
 * client error and has the app start the restart task. begin_breaker_restart and
 * end_breaker_restart bracket that task's work: the first claims the instance and numbers the
 * trip, the second releases it.
 */
#include "engine/breaker.h"

#include <fmt/format.h>

#include "core/log.h"
#include "state/app.h"

namespace engine {

namespace {

auto breaker_logger() { return core::logger("app_lib::engine::breaker"); }

}  // namespace

struct BreakerAccess {
  static BreakerCounters::Fields& of(EngineInstance& instance) { return instance.breaker.fields_; }
  static const BreakerCounters::Fields& of(const EngineInstance& instance) { return instance.breaker.fields_; }
};

BreakerStep count_engine_failure(EngineInstance& instance, std::uint64_t now_ms) {
  auto& b = BreakerAccess::of(instance);
  const auto since_last = elapsed_ms(now_ms, b.last_failure_ms.load());
  // The gap is measured from the previous failure, not from the first of the run: failures at
  // 1,000,000, 1,200,000 and 1,400,000 ms count 1, 2 and 3 and fill the run, though it spans
  // 400,000 ms.
  const std::uint32_t count = since_last <= breaker_failure_window_ms ? b.consecutive_failures.load() + 1 : 1;
  if (count < breaker_trip_failures) {
    b.consecutive_failures.store(count);
    b.last_failure_ms.store(now_ms);
    return BreakerStep::counted;
  }
  // A full run is used up whether it trips or cools, so the next one needs three new failures.
  b.consecutive_failures.store(0);
  b.last_failure_ms.store(now_ms);
  const auto last_trip = b.last_trip_ms.load();
  // Zero stands for no trip so far, which must not start a cooldown.
  if (last_trip != 0 && elapsed_ms(now_ms, last_trip) < breaker_trip_cooldown_ms) return BreakerStep::cooling;
  return BreakerStep::trip;
}

void record_engine_failure(state::App& app, const InstancePtr& instance, const HealthClock& clock) {
  const auto step = count_engine_failure(*instance, clock.now_ms());
  if (step == BreakerStep::counted) {
    breaker_logger()->debug("engine failure counted: model={} consecutive={}", instance->model_name,
                            BreakerAccess::of(*instance).consecutive_failures.load());
    return;
  }
  if (step == BreakerStep::cooling) {
    breaker_logger()->debug("engine failure run inside the trip cooldown: model={}", instance->model_name);
    return;
  }
  breaker_logger()->warn("引擎连续 {} 次推理失败，触发熔断重启: model={}", breaker_trip_failures, instance->model_name);
  app.report_client_error("engine_breaker",
                          fmt::format("{}: 连续 {} 次引擎层错误，自动重启", instance->model_name, breaker_trip_failures));
  app.start_breaker_restart(instance);
}

void record_engine_success(EngineInstance& instance) { reset_breaker(instance); }

// last_trip_ms stays as it is, so the cooldown outlasts a success or a manual reset.
void reset_breaker(EngineInstance& instance) {
  auto& b = BreakerAccess::of(instance);
  b.consecutive_failures.store(0);
  b.cumulative_trips.store(0);
}

std::optional<std::uint32_t> begin_breaker_restart(EngineInstance& instance, std::uint64_t now_ms) {
  auto& b = BreakerAccess::of(instance);
  // The exchange sets the flag and yields its old value in one step, so of two concurrent callers
  // just one gets a number.
  if (b.restart_in_progress.exchange(true)) return std::nullopt;
  const auto trip = b.cumulative_trips.fetch_add(1) + 1;
  b.last_trip_ms.store(now_ms);
  return trip;
}

void end_breaker_restart(EngineInstance& instance) { BreakerAccess::of(instance).restart_in_progress.store(false); }

BreakerCounts breaker_counts(const EngineInstance& instance) {
  const auto& b = BreakerAccess::of(instance);
  return {b.consecutive_failures.load(), b.last_failure_ms.load(), b.last_trip_ms.load(), b.cumulative_trips.load()};
}

std::string breaker_down_reason(std::uint32_t trip) { return fmt::format("熔断累计 {} 次：引擎反复坏死", trip); }

}  // namespace engine
