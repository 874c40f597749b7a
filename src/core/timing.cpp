/*
 * Keeps one process-wide factor, taken from the environment at first use and replaceable through
 * set_time_scale, and multiplies durations by it at each call, so a change does not reach
 * durations already computed.
 */
#include "core/timing.h"

#include "core/time_scale_override.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

namespace core {
namespace {

double scale_from_environment() {
  const char* raw = std::getenv("VELMORASTIC_TIME_SCALE");
  if (!raw || !*raw) return 1.0;
  try {
    // stod throws when no number leads the text or it is out of range; both end as 1.0.
    double v = std::stod(raw);
    if (!std::isfinite(v) || v <= 0) return 1.0;
    return v;
  } catch (...) {
    return 1.0;
  }
}

// Read by every scaled wait on any thread; written only by set_time_scale.
std::atomic<double>& factor() {
  static std::atomic<double> value{scale_from_environment()};
  return value;
}

}  // namespace

double time_scale() { return factor().load(std::memory_order_relaxed); }

void set_time_scale(double f) {
  if (std::isfinite(f) && f > 0) factor().store(f, std::memory_order_relaxed);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  if (d.count() <= 0) return d;
  auto ms = static_cast<long long>(std::llround(static_cast<double>(d.count()) * time_scale()));
  // 20 ms at 0.01 rounds to 0 and is raised to 1, so a positive wait never vanishes.
  return std::chrono::milliseconds(std::max<long long>(1, ms));
}

}  // namespace core
