/*
 * Builds one shared clock from a scaled reading of the system time and a scaled sleep, so that
 * measured intervals and waits stay in proportion.
 */
#include "engine/health_clock.h"

#include <cmath>

#include "core/timing.h"

namespace engine {

namespace {

std::uint64_t scaled_wall_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (ms <= 0) return 0;
  // At scale 0.01, 5000 ms reads as 500000.
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(ms) / core::time_scale()));
}

core::Task<void> scaled_sleep(std::chrono::milliseconds d) { co_await core::sleep_for(core::scaled(d)); }

}  // namespace

const HealthClock& system_health_clock() {
  static const HealthClock clock{scaled_wall_ms, scaled_sleep};
  return clock;
}

}  // namespace engine
