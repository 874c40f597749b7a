/*
 * Learns an instance's speed from finished streams and answers speed and slot questions from it.
 * The average is a total over concurrent streams while the seed is one stream's speed, so slot
 * counting treats them differently. The friend functions lock a non-recursive mutex, so none may
 * call another while holding it.
 */
#include "inference/calibrator.h"

#include <cmath>
#include <limits>

namespace inference {

namespace {
double clamp_alpha(double a) {
  if (!(a > 0)) return 0;  // NaN too
  return a > 1 ? 1 : a;
}
}  // namespace

Calibrator::Calibrator(double seed, double alpha) : seed_(seed), alpha_(clamp_alpha(alpha)) {}

void calibrator_record(Calibrator& c, double sample_tok_s, std::uint32_t n) {
  // A non-finite sample would poison the average for the instance's lifetime.
  if (!(sample_tok_s > 0) || !std::isfinite(sample_tok_s) || n == 0) return;
  const double total = sample_tok_s * static_cast<double>(n);
  std::lock_guard lock{c.mutex_};
  if (!c.ema_) {
    c.ema_ = total;
    c.samples_ = 1;
    return;
  }
  const double e = *c.ema_;
  // With an average of 60, totals from 20 to 180 are kept; others change neither average nor
  // count.
  if (total < e / 3 || total > 3 * e) return;  // an outlier, dropped
  c.ema_ = e * (1 - c.alpha_) + total * c.alpha_;
  // Wrapping to 0 would make trusted() false again.
  if (c.samples_ < std::numeric_limits<std::uint32_t>::max()) ++c.samples_;
}

double calibrator_estimate(const Calibrator& c) {
  std::lock_guard lock{c.mutex_};
  return c.trusted() ? c.average_or_seed() : c.seed_;
}

std::uint32_t calibrator_samples(const Calibrator& c) {
  std::lock_guard lock{c.mutex_};
  return c.samples_;
}

void calibrator_set_seed(Calibrator& c, double seed) {
  if (!(seed > 0)) return;
  std::lock_guard lock{c.mutex_};
  c.seed_ = seed;
}

void calibrator_reset(Calibrator& c) {
  std::lock_guard lock{c.mutex_};
  c.ema_.reset();
  c.samples_ = 0;
}

double calibrator_per_stream(const Calibrator& c, double gain) {
  std::lock_guard lock{c.mutex_};
  if (!c.trusted()) return c.seed_;
  const double total = c.average_or_seed();
  return gain > 0 ? total / gain : total;
}

std::uint32_t calibrator_slots(const Calibrator& c, double target, double gain) {
  if (!(target > 0)) return 1;
  double total;
  {
    std::lock_guard lock{c.mutex_};
    // The seed covers one stream, so gain scales it to a total: seed 30, gain 4 and target 20 give
    // 120 / 20 = 6 slots.
    total = c.trusted() ? c.average_or_seed() : gain * c.seed_;
  }
  const double q = total / target;
  constexpr auto most = std::numeric_limits<std::uint32_t>::max();
  if (std::isnan(q) || q < 1.0) return 1;
  if (q >= static_cast<double>(most)) return most;
  return static_cast<std::uint32_t>(std::floor(q));
}

}  // namespace inference
