/*
 * Keeps one compile-time table with a row for each engine kind and answers questions about a kind
 * from it. A type code is found by searching the rows, while a kind is used directly as the row
 * index, which a static_assert ties to the row order. Whether a kind is resident is derived from
 * its launch pointer and not stored separately. Two helpers for lists of model files, one finding
 * a role and one checking names, stand apart from the table.
 */
#include "engine/kind.h"

#include "core/fs.h"
#include "engine/audiocpp.h"
#include "engine/crispasr.h"
#include "engine/kind_engines.h"
#include "engine/llama.h"
#include "engine/llama_engine.h"
#include "engine/rapidocr.h"
#include "engine/sd.h"
#include "engine/selftest.h"
#include "platform/platform.h"

#include <array>

namespace engine {

using namespace std::chrono_literals;

namespace {

// Everything that tells one kind from another, one row a kind. A kind with a
// launch function runs a resident server; the others run once per task.
struct KindRow {
  EngineKind kind;
  std::string_view type_code;
  std::string_view folder;
  std::string_view display_name;
  std::string_view program;  // inside the kind folder
  std::string_view script;   // inside the kind folder, for a program that is an interpreter
  std::chrono::seconds self_probe_limit;
  std::string_view health_path;  // resident kinds only
  KindEngines engines;
};

// A new kind needs its enumerator, a higher engine_kind_count and a row at the matching position.
// If the count grows without a row, the extra row is zero-filled, has kind 0 and fails the order
// check below. The inner braces follow KindEngines: build, launch, probe, artifacts_ready,
// calibrated.
constexpr std::array<KindRow, state::engine_kind_count> kind_table{{
    {EngineKind::llama, "llama_cpp", "llama", "llama.cpp", platform::llama_server_program, "", 10s, "/health",
     {llama_engines, llama_server_launch_spec, llama_self_probe, nullptr, true}},
    {EngineKind::audiocpp, "audio_cpp", "audiocpp", "audio.cpp", "audiocpp_server", "", 10s, "/health",
     {audiocpp_engines, audiocpp_server_launch_spec, audiocpp_self_probe, nullptr, false}},
    {EngineKind::rapidocr, "rapidocr_onnx", "rapidocr", "RapidOCR", "python/bin/python3", "ocr_server.py", 10s, "/healthz",
     {rapidocr_engines, rapidocr_server_launch_spec, rapidocr_self_probe, nullptr, false}},
    {EngineKind::crispasr, "crispasr_cpp", "crispasr", "CrispASR", "crispasr", "", 180s, "",
     {crispasr_engines, nullptr, crispasr_self_probe, crispasr_artifacts_ready, false}},
    {EngineKind::sd_cpp, "sd_cpp", "sd_cpp", "StableDiffusion", "sd-cli", "", 360s, "",
     {sd_engines, nullptr, sd_self_probe, sd_instance_artifacts_ready, false}},
}};

// A kind's value is its row index (and its lock's index).
constexpr bool rows_in_value_order() {
  // If the audiocpp and rapidocr rows were swapped, index 1 would hold value 2 and the build would
  // stop.
  for (std::size_t i = 0; i < kind_table.size(); ++i) {
    if (static_cast<std::size_t>(kind_table[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_value_order());

// Static storage, so the span returned by engine_kinds stays valid for the whole run.
constexpr std::array<EngineKind, kind_table.size()> every_kind = [] {
  std::array<EngineKind, kind_table.size()> kinds{};
  for (std::size_t i = 0; i < kind_table.size(); ++i) kinds[i] = kind_table[i].kind;
  return kinds;
}();

// The index is not range-checked: kind must be one of the enumerators, not a number cast from
// outside.
const KindRow& row(EngineKind kind) { return kind_table[static_cast<std::size_t>(kind)]; }

}  // namespace

std::span<const EngineKind> engine_kinds() { return every_kind; }

// Returns no kind for an unknown code, including one that differs only in case, such as
// "LLAMA_CPP".
std::optional<EngineKind> engine_kind_from_type(std::string_view type_code) {
  for (const auto& r : kind_table) {
    if (r.type_code == type_code) return r.kind;
  }
  return std::nullopt;
}

std::string_view engine_type_code(EngineKind kind) { return row(kind).type_code; }
std::string_view engine_kind_folder(EngineKind kind) { return row(kind).folder; }
std::string_view engine_display_name(EngineKind kind) { return row(kind).display_name; }
std::string_view engine_program(EngineKind kind) { return row(kind).program; }
std::string_view engine_script(EngineKind kind) { return row(kind).script; }
std::chrono::seconds self_probe_time_limit(EngineKind kind) { return row(kind).self_probe_limit; }
// Empty for crispasr and sd_cpp, which have no server to ask.
std::string_view engine_health_path(EngineKind kind) { return row(kind).health_path; }
// True for llama, audiocpp and rapidocr, whose rows carry a launch function.
bool is_resident(EngineKind kind) { return row(kind).engines.launch != nullptr; }
const KindEngines& kind_engines(EngineKind kind) { return row(kind).engines; }

// root is taken by value, so the folder is appended to a copy: "/opt/engines" with sd_cpp gives
// "/opt/engines/sd_cpp".
std::filesystem::path engine_kind_dir(std::filesystem::path root, EngineKind kind) {
  root /= std::string(engine_kind_folder(kind));
  return root;
}

// The pointer leads into the caller's vector and is valid only while that vector lives and is not
// changed.
const ModelFileSpec* find_file_by_role(const std::vector<ModelFileSpec>& files, std::string_view role) {
  for (const auto& f : files) {
    if (f.role == role) return &f;
  }
  return nullptr;
}

core::Result<void> check_file_names(const std::vector<ModelFileSpec>& files) {
  for (const auto& f : files) {
    // The directory is empty and the joined path is dropped, because only the verdict on the name
    // counts here. The first refused name ends the check; an empty list passes.
    if (auto joined = core::join_file_name({}, f.filename); !joined) return std::move(joined).error();
  }
  return core::ok();
}

}  // namespace engine
