/*
 * Sizes an instance from two independent limits: how many request-sized KV caches fit in the free
 * video memory, and how many streams still reach the target speed. The slot count follows memory
 * and the mode's cap, while the gate also obeys the speed limit. Both limits are at least 1, so a
 * model that barely fits still gets one slot.
 */
#include "inference/concurrency.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace inference {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? u64_max : out;
}

// Truncation toward zero; negative and NaN give 0, beyond the range the maximum.
std::uint64_t to_u64_sat(double v) {
  if (!(v > 0)) return 0;
  // The bound is 2^64 because u64_max has no exact double; casting a value at or above it is
  // undefined.
  if (v >= 18446744073709551616.0) return u64_max;
  return static_cast<std::uint64_t>(v);
}

// A coefficient from the platform that is not a finite number counts as 1.
double finite_ratio(double r) { return std::isfinite(r) ? r : 1.0; }

std::uint32_t memory_limit(const state::ModelLaunchParams& params, const state::ModelArch& arch,
                           std::uint64_t free_mb, double vram_ratio) {
  if (params.ctxPerRequest == 0) return 1;
  const std::uint64_t head_width = arch.embedding_length / std::max<std::uint64_t>(arch.head_count, 1);
  // Width 4096 over 32 heads gives 128; with 32 blocks and 8 KV heads that makes 131072 bytes per
  // token, or 1 GiB for a context of 8192.
  const std::uint64_t kv_per_token = mul_sat(mul_sat(mul_sat(head_width, arch.block_count), arch.head_count_kv), 4);
  // Zero when a factor is zero or the head count exceeds the embedding length; it would become the
  // divisor below.
  if (kv_per_token == 0) return 1;
  const std::uint64_t kv_per_request = mul_sat(kv_per_token, params.ctxPerRequest);
  const std::uint64_t budget = to_u64_sat(static_cast<double>(free_mb) * vram_ratio * 1024.0 * 1024.0);
  const std::uint64_t n = budget / kv_per_request;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, u32_max));
}

std::uint32_t compute_limit(double speed, double gain, double target) {
  // A speed of 25, gain 3 and target 20 give 3.75, so 3 streams. A zero target yields infinity or
  // NaN, which the checks below catch before the cast.
  const double q = speed * gain / target;
  if (std::isnan(q) || q < 1.0) return 1;
  if (q >= static_cast<double>(u32_max)) return u32_max;
  return static_cast<std::uint32_t>(std::floor(q));
}

}  // namespace

ConcurrencyPlan compute_llama_concurrency(const state::ModelLaunchParams& params, const state::ModelArch& arch,
                                          const state::GpuInfo& gpu, std::uint64_t model_bytes,
                                          std::uint64_t vram_overhead_mb, state::ConcurrencyMode mode,
                                          const state::ProfileConfig& profile, double single_stream_tok_s) {
  const std::uint64_t model_mb = model_bytes >> 20;
  const std::uint64_t free_mb = sub_sat(sub_sat(gpu.vramAvailableMb, model_mb), vram_overhead_mb);
  const double target = mode == state::ConcurrencyMode::full ? params.tFull : params.tIdle;

  ConcurrencyPlan plan;
  plan.n_memory = memory_limit(params, arch, free_mb, finite_ratio(profile.vramRatio));
  plan.n_compute_static = compute_limit(single_stream_tok_s, finite_ratio(profile.bandwidthGain), target);
  const std::uint32_t cap = std::max<std::uint32_t>(profile.modeCap, 1);
  plan.np = std::max<std::uint32_t>(std::min(plan.n_memory, cap), 1);
  // With memory for 6, speed for 3 and a cap of 4, np is 4 and gate is 3.
  plan.gate = std::min(std::max<std::uint32_t>(std::min(plan.n_memory, plan.n_compute_static), 1), cap);
  return plan;
}

}  // namespace inference
