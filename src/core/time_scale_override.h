#pragma once

// For the unit tests only: one test process runs many tests, each with a time
// scale of its own, while the program takes VELMORASTIC_TIME_SCALE from its
// environment once (core/timing.h).

namespace core {

// Replaces the factor of every scaled wait from now on, on every thread. A
// factor that is not positive and finite is ignored.
void set_time_scale(double factor);

}  // namespace core
