#include "core/timing.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace core {

double time_scale() {
  static const double factor = [] {
    const char* raw = std::getenv("VELMORASTIC_TIME_SCALE");
    if (!raw || !*raw) return 1.0;
    try {
      double v = std::stod(raw);
      if (!std::isfinite(v) || v <= 0) return 1.0;
      return v;
    } catch (...) {
      return 1.0;
    }
  }();
  return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  if (d.count() <= 0) return d;
  auto ms = static_cast<long long>(std::llround(static_cast<double>(d.count()) * time_scale()));
  return std::chrono::milliseconds(std::max<long long>(1, ms));
}

}  // namespace core
