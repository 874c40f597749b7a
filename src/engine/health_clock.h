#pragma once

// The one clock of the engine-health loops: the breaker's wall-clock
// milliseconds and the sleeps of the watchdog and the external-load monitor.
// Under VELMORASTIC_TIME_SCALE the system clock runs 1/scale times as fast and
// its sleeps shrink by the scale, so tests move time instead of waiting for it.
//
//   const auto& clock = engine::system_health_clock();
//   co_await clock.sleep(10s);            // 100 ms at scale 0.01
//   auto now = clock.now_ms();            // breaker windows in the same time

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/runtime.h"

namespace engine {

struct HealthClock {
  // Milliseconds since the Unix epoch; 0 for a clock before it.
  std::function<std::uint64_t()> now_ms;
  // Waits; throws operation_aborted when the task is cancelled.
  std::function<core::Task<void>(std::chrono::milliseconds)> sleep;
};

// The system clock with the time scale applied. Immutable.
const HealthClock& system_health_clock();

// later - earlier, 0 when the clock went backwards.
constexpr std::uint64_t elapsed_ms(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

}  // namespace engine
