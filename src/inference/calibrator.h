#pragma once

// The throughput calibrator of a llama instance: a moving average of the
// total tokens per second over concurrent streams, answered from the
// catalog's single-stream seed until three samples are accepted.

#include <cstdint>
#include <mutex>
#include <optional>

namespace inference {

class Calibrator {
 public:
  // alpha is clamped into [0, 1].
  Calibrator(double seed, double alpha);
  Calibrator(const Calibrator&) = delete;
  Calibrator& operator=(const Calibrator&) = delete;

  // Each call takes the lock for its one read or update, nothing longer.

  // Folds in one finished stream's speed with n streams in flight.
  friend void calibrator_record(Calibrator& c, double sample_tok_s, std::uint32_t n);
  // Total tokens per second: the seed until trusted, then the average.
  friend double calibrator_estimate(const Calibrator& c);
  friend std::uint32_t calibrator_samples(const Calibrator& c);
  // Replaces the seed when positive.
  friend void calibrator_set_seed(Calibrator& c, double seed);
  // Back to seeding: no average, no samples; seed and alpha stay.
  friend void calibrator_reset(Calibrator& c);
  // Speed of one stream: the seed until trusted, then the average / gain.
  friend double calibrator_per_stream(const Calibrator& c, double gain);
  // Streams servable at target tokens per second each, 1 to 4294967295.
  friend std::uint32_t calibrator_slots(const Calibrator& c, double target, double gain);

  double alpha() const { return alpha_; }

 private:
  bool trusted() const { return samples_ >= 3; }
  double average_or_seed() const { return ema_.value_or(seed_); }

  mutable std::mutex mutex_;
  std::optional<double> ema_;
  double seed_;
  const double alpha_;
  std::uint32_t samples_ = 0;
};

void calibrator_record(Calibrator& c, double sample_tok_s, std::uint32_t n);
double calibrator_estimate(const Calibrator& c);
std::uint32_t calibrator_samples(const Calibrator& c);
void calibrator_set_seed(Calibrator& c, double seed);
void calibrator_reset(Calibrator& c);
double calibrator_per_stream(const Calibrator& c, double gain);
std::uint32_t calibrator_slots(const Calibrator& c, double target, double gain);

}  // namespace inference
