/*
 * Tests the plan for how many requests may run at once. Free GPU memory less the overhead and the
 * model, times the profile's share, is divided by the cache cost of one request; speed over the
 * mode's target gives a second count. The memory count, limited by the mode cap, becomes np, and
 * gate is the smaller of np and the speed count. Inputs holds one ordinary case, and the tests
 * alter a few of its values at a time.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "inference/concurrency.h"

namespace {

using inference::ConcurrencyPlan;
using inference::compute_llama_concurrency;
using state::ConcurrencyMode;

constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

struct Inputs {
  state::ModelLaunchParams params;
  // One request's cache then takes 2 * 32 * 8 * (4096 / 32) * 4096 values of 2 bytes, which is 512
  // MiB.
  state::ModelArch arch{32, 4096, 32, 8};
  std::uint32_t vram_available_mb = 22000;
  std::uint64_t model_bytes = 4'920'000'000;
  std::uint64_t overhead_mb = 1024;
  ConcurrencyMode mode = ConcurrencyMode::idle;
  state::ProfileConfig profile{0.15, 16, 1.0};
  double speed = 80;

  Inputs() {
    params.tIdle = 60;
    params.tFull = 30;
    params.ctxPerRequest = 4096;
  }
  ConcurrencyPlan plan() const {
    state::GpuInfo gpu;
    gpu.vramMb = vram_available_mb;
    gpu.vramAvailableMb = vram_available_mb;
    return compute_llama_concurrency(params, arch, gpu, model_bytes, overhead_mb, mode, profile, speed);
  }
};

Inputs full_mode() {
  Inputs in;
  in.mode = ConcurrencyMode::full;
  in.profile = {0.85, 32, 1.0};
  return in;
}

TEST(ConcurrencyPlan, WorkedExampleInBothModes) {
  // Idle: (22000 - 1024 - 4692) MiB * 0.15 / 512 = 4.8, cut to 4 and below the cap of 16; 80 / 60
  // = 1.3, cut to 1.
  EXPECT_EQ(Inputs{}.plan(), (ConcurrencyPlan{4, 1, 4, 1}));
  // Full: 16284 MiB * 0.85 / 512 = 27.03, cut to 27; 80 / 30 = 2.7, cut to 2.
  EXPECT_EQ(full_mode().plan(), (ConcurrencyPlan{27, 2, 27, 2}));
}

TEST(ConcurrencyPlan, EdgeRows) {
  // With no memory budget, or a request cost of zero, the memory count falls to 1 rather than to 0
  // or to no limit. In the head_count 0 row, 128 / 1 equals the usual 4096 / 32, so the count
  // stays 4. A speed of 1000 gives 1000 / 60 = 16, which leaves the cap to decide.
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Inputs&);
    ConcurrencyPlan want;
  } cases[] = {
      {"model larger than free memory", [](Inputs& in) { in.model_bytes = 30'000ull << 20; }, {1, 1, 1, 1}},
      {"free memory below the overhead", [](Inputs& in) { in.vram_available_mb = 1000; in.model_bytes = 0; },
       {1, 1, 1, 1}},
      {"no GPU memory at all", [](Inputs& in) { in.vram_available_mb = 0; }, {1, 1, 1, 1}},
      {"ctxPerRequest 0", [](Inputs& in) { in.params.ctxPerRequest = 0; in.arch = {}; }, {1, 1, 1, 1}},
      {"head_count 0 divides by 1",
       [](Inputs& in) { in.arch.head_count = 0; in.arch.embedding_length = 128; in.profile.modeCap = 1000; },
       {4, 1, 4, 1}},
      {"head_count_kv 0", [](Inputs& in) { in.arch.head_count_kv = 0; }, {1, 1, 1, 1}},
      {"block_count 0", [](Inputs& in) { in.arch.block_count = 0; }, {1, 1, 1, 1}},
      {"speed 0: gate 1, np follows memory", [](Inputs& in) { in.speed = 0; }, {4, 1, 4, 1}},
      {"modeCap 0 counts as 1", [](Inputs& in) { in.profile.modeCap = 0; in.speed = 1000; }, {4, 16, 1, 1}},
      {"target 0 with a positive speed", [](Inputs& in) { in.params.tIdle = 0; }, {4, u32_max, 4, 4}},
      {"speed 0 over target 0 is NaN", [](Inputs& in) { in.params.tIdle = 0; in.speed = 0; }, {4, 1, 4, 1}},
      {"negative speed", [](Inputs& in) { in.speed = -50; }, {4, 1, 4, 1}},
      {"mode cap below memory and compute", [](Inputs& in) { in.profile.modeCap = 3; in.speed = 1000; },
       {4, 16, 3, 3}},
      {"product kind does not matter", [](Inputs& in) { in.params.product = state::ProductKind::chat; },
       {4, 1, 4, 1}},
      {"NaN memory share counts as 1",
       [](Inputs& in) { in.profile.vramRatio = std::numeric_limits<double>::quiet_NaN(); in.profile.modeCap = 100; }, {31, 1, 31, 1}},
      {"infinite gain counts as 1", [](Inputs& in) { in.profile.bandwidthGain = std::numeric_limits<double>::infinity(); }, {4, 1, 4, 1}},
      {"negative memory share gives no budget", [](Inputs& in) { in.profile.vramRatio = -1; }, {1, 1, 1, 1}},
      {"KV products beyond 64 bits saturate",
       [](Inputs& in) { in.arch = {~0ull, ~0ull, 1, ~0ull}; }, {1, 1, 1, 1}},
      {"memory quotient beyond 32 bits saturates",
       [](Inputs& in) {
         // A request now costs 4 bytes against a budget of nearly 2^52, and the quotient of about
         // 2^50 is beyond 32 bits. The mode cap is raised as well, or it would hold np at 16.
         in.arch = {1, 1, 1, 1};
         in.params.ctxPerRequest = 1;
         in.vram_available_mb = u32_max;
         in.model_bytes = 0;
         in.profile = {1.0, u32_max, 1.0};
       },
       {u32_max, 1, u32_max, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    c.change(in);
    const auto plan = in.plan();
    EXPECT_EQ(plan, c.want) << plan.n_memory << "/" << plan.n_compute_static << "/" << plan.np << "/" << plan.gate;
    // A gate of 0 would let nothing run, and one above np would admit more requests than there are
    // slots.
    EXPECT_GE(plan.gate, 1u);
    EXPECT_LE(plan.gate, plan.np);
  }
}

TEST(ConcurrencyPlan, FullModeUsesTheFullTarget) {
  auto in = full_mode();
  in.params.tIdle = 1;  // would allow 80 streams if it were used
  EXPECT_EQ(in.plan().n_compute_static, 2u);
}

}  // namespace
