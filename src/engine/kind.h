#pragma once

// Engine kinds and the model files handed to an engine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "state/types.h"

namespace engine {

// Which engine program serves a model. The values are stable; each has its
// row in the kind table (kind.cpp), which everything below reads.
enum class EngineKind : std::uint8_t { llama = 0, audiocpp = 1, rapidocr = 2, crispasr = 3, sd_cpp = 4 };

// Every kind, in value order (the order of the engine status list).
std::span<const EngineKind> engine_kinds();

// The kind of a platform engine type ("llama_cpp" …); exact, case-sensitive.
std::optional<EngineKind> engine_kind_from_type(std::string_view type_code);
// The platform engine type of a kind ("llama_cpp"); log lines and rows name kinds by it.
std::string_view engine_type_code(EngineKind kind);
// The kind's name in user texts ("llama.cpp", "StableDiffusion" …).
std::string_view engine_display_name(EngineKind kind);
// The kind's folder under the engine root ("llama", "sd_cpp" …).
std::string_view engine_kind_folder(EngineKind kind);
// The kind's program inside its folder ("llama-server", "python/bin/python3" …).
std::string_view engine_program(EngineKind kind);
// The script the kind's program runs when that program is an interpreter
// ("ocr_server.py" for RapidOCR), else empty.
std::string_view engine_script(EngineKind kind);
// root / the kind's folder. Only joins paths.
std::filesystem::path engine_kind_dir(std::filesystem::path root, EngineKind kind);
// True for the kinds served by a long-running local HTTP server.
bool is_resident(EngineKind kind);
// The health path of a resident kind's server ("/health", "/healthz" for RapidOCR).
std::string_view engine_health_path(EngineKind kind);
// The whole self probe's limit: 180 s for crispasr, 360 s for sd_cpp, else 10 s.
std::chrono::seconds self_probe_time_limit(EngineKind kind);

// One file of a model as the loader passes it (roles compared exactly).
using ModelFileSpec = state::ModelFileSpec;

// The first file of that role, or null.
const ModelFileSpec* find_file_by_role(const std::vector<ModelFileSpec>& files, std::string_view role);

// Refuses, with core::unsafe_file_name_text, a model whose file names would
// not all stay in the models folder.
core::Result<void> check_file_names(const std::vector<ModelFileSpec>& files);

}  // namespace engine
