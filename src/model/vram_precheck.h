#pragma once

// The VRAM precheck of a model load: on a CUDA GPU whose free memory is
// known, a model whose catalog minimum exceeds the free VRAM is refused with
// a text that says who holds the memory, and the refusal is reported to the
// platform as client_report "vram_precheck_blocked".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/kind.h"
#include "state/types.h"

namespace state { class App; }

namespace model {

// One loaded model as the precheck counts it.
struct VramHolder {
  std::string model;
  std::optional<std::uint64_t> min_vram_mb;  // the catalog minimum, when known
};

// What a blocked load is told and reported.
struct VramVerdict {
  std::string user_text;
  nlohmann::json report;  // the client_report payload
};

// MB as GB with one decimal, halves to the even digit: 8192 → "8.0", 256 → "0.2".
std::string vram_gb_text(std::uint64_t mb);

// The blocked load's texts and report from the figures alone (no state).
VramVerdict blocked_load_verdict(std::string_view model, std::uint64_t required_mb, std::uint64_t total_mb,
                                 std::uint64_t free_mb, const std::vector<VramHolder>& holders);

// Every registered instance except OCR ones, with its catalog minimum.
std::vector<VramHolder> loaded_model_vram_holders(state::App& app);

// Passes, or ends the load with its user text after queueing the report.
// Synchronous.
core::Result<void> run_vram_precheck(state::App& app, engine::EngineKind kind, std::string_view model,
                                     const state::GpuInfo& gpu);

}  // namespace model
