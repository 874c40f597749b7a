/*
 * Pins the values a new AppState holds before anything writes to it, how take_flag consumes a
 * flag, and the texts of several enumerations. The first two tests each build their own state, so
 * neither sees the other's writes; the third calls free functions only.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state/types.h"

namespace {

TEST(AppState, FreshStateHasTheBuiltInDefaults) {
  state::AppState s;
  EXPECT_EQ(s.ws_status.get(), state::WsStatus::disconnected);
  EXPECT_EQ(s.llama_status.get(), state::LlamaStatus::stopped());
  EXPECT_FALSE(s.node_id.get().has_value());
  EXPECT_EQ(s.active_tasks.get(), 0u);
  EXPECT_FALSE(s.loaded_model.get().has_value());
  EXPECT_FALSE(s.concurrency_full.get());
  EXPECT_EQ(s.heartbeat_interval_sec.get(), 10u);
  EXPECT_EQ(s.metric_interval_sec.get(), 30u);
  EXPECT_FALSE(s.inference_total_sec.get().has_value());
  // Joined with ||, so one token that is set is enough to fail the check.
  EXPECT_FALSE(s.jwt.get() || s.node_token.get() || s.refresh_token.get());

  const auto c = s.concurrency_config.get();
  EXPECT_DOUBLE_EQ(c.minTokensPerSecond, 16.0);
  EXPECT_DOUBLE_EQ(c.emaAlpha, 0.3);
  EXPECT_EQ(c.hysteresisBeats, 3u);
  EXPECT_EQ(c.gpuExternalPauseUtil, 90u);
  EXPECT_EQ(c.gpuExternalResumeUtil, 50u);
  EXPECT_EQ(c.gpuExternalPauseBeats, 3u);
  EXPECT_EQ(c.gpuExternalResumeBeats, 4u);
  EXPECT_EQ(c.gpuExternalSampleSec, 5u);
  EXPECT_EQ(c.vramOverheadMb, 1024u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(c.idle, (state::ProfileConfig{0.15, 16, 1.0}));
  EXPECT_EQ(c.full, (state::ProfileConfig{0.85, 32, 1.0}));
  EXPECT_TRUE(s.config.get() == config::Config{});
}

TEST(AppState, DeferredFlagIsTakenExactlyOnce) {
  state::AppState s;
  s.engine_upgrade_deferred = true;
  EXPECT_TRUE(state::take_flag(s.engine_upgrade_deferred));
  // The first call must have cleared the flag, or a second caller would take it again.
  EXPECT_FALSE(state::take_flag(s.engine_upgrade_deferred));
}

TEST(StateTexts, EnumerationsUseTheirWireTexts) {
  EXPECT_EQ(state::to_text(state::WsStatus::connecting), "connecting");
  EXPECT_EQ(state::to_text(state::LlamaStatus::Kind::error), "error");
  // One backend has three different spellings, so these functions are not interchangeable.
  EXPECT_EQ(state::backend_json_name(state::GpuBackend::CudaV12), "CudaV12");
  EXPECT_EQ(state::backend_query_name(state::GpuBackend::CudaV12), "cuda");
  EXPECT_EQ(state::backend_log_name(state::GpuBackend::CudaV12), "cuda12");
  EXPECT_EQ(state::product_kind_from_code("chat"), state::ProductKind::chat);
  // The match is case-sensitive, and an unmatched code gives no value instead of a default.
  EXPECT_EQ(state::product_kind_from_code("Chat"), std::nullopt);
}

}  // namespace
