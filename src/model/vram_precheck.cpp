/*
 * Decides before a model is loaded whether the GPU has enough free memory for it.
 * run_vram_precheck compares the catalog's minimum with the free amount, and only on a shortfall
 * gathers the loaded models and has blocked_load_verdict judge who holds the memory. The verdict
 * carries a text for the user, returned as the error, and a JSON report, sent through
 * report_client. Where a figure needed for the comparison is missing, the load is let through.
 */
#include "model/vram_precheck.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "engine/engine.h"
#include "state/app.h"
#include "model/log.h"

namespace model {

namespace {

auto vram_precheck_logger() { return core::logger("app_lib::model::vram_precheck"); }

// What the node's own models are taken to hold beyond their minimums, and how
// much more in use still counts as theirs.
constexpr std::int64_t own_margin_mb = 1024;
constexpr std::int64_t external_slack_mb = 1536;

// An absent entry stays distinct from a minimum of 0: the first skips the precheck, the second is
// a requirement that any free amount meets.
std::optional<std::uint64_t> catalog_min_vram(state::App& app, const std::string& model) {
  return app.state().catalog_min_vram.with(
      [&](const std::map<std::string, std::uint64_t>& mins) -> std::optional<std::uint64_t> {
        auto it = mins.find(model);
        return it == mins.end() ? std::nullopt : std::optional(it->second);
      });
}

std::string format_vram_holder(const VramHolder& h) {
  if (h.min_vram_mb) return fmt::format("{}（约 {} GB）", h.model, vram_gb_text(*h.min_vram_mb));
  return fmt::format("{}（占用未知）", h.model);
}

// The report writes an unknown minimum as 0, where the user's text says that it is unknown.
std::string format_vram_holder_report(const VramHolder& h) {
  return fmt::format("{}:{}", h.model, h.min_vram_mb.value_or(0));
}

template <class F>
std::string join_holders(const std::vector<VramHolder>& holders, F format, std::string_view separator) {
  std::string out;
  for (const auto& h : holders) {
    // Testing out for emptiness is enough to place separators, because both formatters always
    // produce some text.
    if (!out.empty()) out += separator;
    out += format(h);
  }
  return out;
}

}  // namespace

std::string vram_gb_text(std::uint64_t mb) {
  const double tenths = static_cast<double>(mb * 10) / 1024.0;  // exact: a power-of-two divisor
  // nearbyint under the default rounding mode sends exact halves to even.
  return fmt::format("{:.1f}", std::nearbyint(tenths) / 10.0);
}

VramVerdict blocked_load_verdict(std::string_view model, std::uint64_t required_mb, std::uint64_t total_mb,
                                 std::uint64_t free_mb, const std::vector<VramHolder>& holders) {
  // Starts from the margin, so even models with unknown minimums are credited with 1024 MB in
  // total. known_sum leaves the margin out because it is shown to the user.
  std::int64_t own = own_margin_mb;
  std::uint64_t known_sum = 0;
  for (const auto& h : holders) {
    own += static_cast<std::int64_t>(h.min_vram_mb.value_or(0));
    known_sum += h.min_vram_mb.value_or(0);
  }
  // Signed, because the minimums may add up to more than is in use; an unsigned result would wrap
  // and look like heavy outside use. With 24576 total, 4096 free and one model of 12288, others
  // hold 20480 - 13312 = 7168, above 1536, so the kind is "external". A model of 18432 leaves
  // 1024, which is "self".
  const std::int64_t used_by_others =
      static_cast<std::int64_t>(total_mb) - static_cast<std::int64_t>(free_mb) - own;
  // With no model loaded, the shortage cannot be the node's own doing, however small the
  // remainder. A remainder of exactly 1536 still counts as its own.
  const bool external = holders.empty() || used_by_others > external_slack_mb;
  const std::string kind = external ? "external" : "self";

  const std::string head = fmt::format("显存不足，无法加载 {}：剩余 {} GB，本模型约需 {} GB。", model,
                                       vram_gb_text(free_mb), vram_gb_text(required_mb));
  std::string user_text;
  if (external) {
    user_text = fmt::format("{}\n已加载模型合计约 {} GB，其余显存被其他程序（游戏、视频软件等）占用——请关闭后重试，或重启电脑释放显存。",
                            head, vram_gb_text(known_sum));
  } else {
    user_text = fmt::format("{}\n当前已加载：{}——请先卸载其中一个再试。", head,
                            join_holders(holders, format_vram_holder, "、"));
  }
  vram_precheck_logger()->warn("vram precheck blocked: model={} required={}MB available={}MB kind={}", model, required_mb, free_mb,
                 kind);

  const std::string message = fmt::format("显存预检拦截 {}（需 {} GB / 剩 {} GB，{}）", model, vram_gb_text(required_mb),
                                          vram_gb_text(free_mb), external ? "外部程序占用" : "自家模型占用");
  nlohmann::json report = {{"availableMb", free_mb},
                           {"kind", kind},
                           {"loaded", join_holders(holders, format_vram_holder_report, ",")},
                           {"message", message},
                           {"model", model},
                           {"requiredMb", required_mb},
                           {"vramTotalMb", total_mb}};
  return VramVerdict{std::move(user_text), std::move(report)};
}

std::vector<VramHolder> loaded_model_vram_holders(state::App& app) {
  std::vector<VramHolder> holders;
  for (const auto& instance : engine::list_instances(app)) {
    // run_vram_precheck never blocks this engine kind, and it is not offered here as a model to
    // unload either.
    if (instance->kind == engine::EngineKind::rapidocr) continue;
    holders.push_back({instance->model_name, catalog_min_vram(app, instance->model_name)});
  }
  return holders;
}

core::Result<void> run_vram_precheck(state::App& app, engine::EngineKind kind, std::string_view model,
                                     const state::GpuInfo& gpu) {
  const std::uint64_t total = gpu.vramMb;
  const std::uint64_t free = gpu.vramAvailableMb;
  // A free amount of 0, or one not below the total, is not used as a basis for refusing. A total
  // of 0 always falls under the second case.
  if (kind == engine::EngineKind::rapidocr || gpu.backend != state::GpuBackend::CudaV12 || free == 0 ||
      free >= total) {
    return core::ok();
  }
  const auto required = catalog_min_vram(app, std::string(model));
  if (!required) {
    vram_precheck_logger()->info("vram precheck skipped (no catalog min_vram_mb): model={}", model);
    return core::ok();
  }
  // Needing exactly the free amount is allowed; no reserve is added.
  if (*required <= free) return core::ok();

  auto verdict = blocked_load_verdict(model, *required, total, free, loaded_model_vram_holders(app));
  // The report goes out before the error is returned, so the client gets the details as well as
  // the text.
  app.report_client("vram_precheck_blocked", verdict.report);
  return core::Error{std::move(verdict.user_text)};
}

}  // namespace model
