#pragma once

// Long waits (back-off, recovery pauses, drain limits, readiness windows) read
// their durations through here, so tests can shrink them: the environment
// variable VELMORASTIC_TIME_SCALE (e.g. 0.01) multiplies every scaled wait.

#include <chrono>

namespace core {

// The factor in effect (1.0 unless the environment sets it). Read once.
double time_scale();

// d multiplied by the time scale, at least 1 ms when d is positive.
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace core
