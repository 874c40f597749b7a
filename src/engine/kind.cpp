#include "engine/kind.h"

#include "core/fs.h"

#include <array>

namespace engine {

namespace {

struct KindRow {
  EngineKind kind;
  std::string_view type_code;
  std::string_view folder;
  bool resident;
  std::string_view display_name;
};

constexpr std::array<KindRow, 5> kind_table{{
    {EngineKind::llama, "llama_cpp", "llama", true, "llama.cpp"},
    {EngineKind::audiocpp, "audio_cpp", "audiocpp", true, "audio.cpp"},
    {EngineKind::rapidocr, "rapidocr_onnx", "rapidocr", true, "RapidOCR"},
    {EngineKind::crispasr, "crispasr_cpp", "crispasr", false, "CrispASR"},
    {EngineKind::sd_cpp, "sd_cpp", "sd_cpp", false, "StableDiffusion"},
}};

const KindRow& row(EngineKind kind) { return kind_table[static_cast<std::size_t>(kind)]; }

}  // namespace

std::optional<EngineKind> engine_kind_from_type(std::string_view type_code) {
  for (const auto& r : kind_table) {
    if (r.type_code == type_code) return r.kind;
  }
  return std::nullopt;
}

std::string_view engine_type_code(EngineKind kind) { return row(kind).type_code; }
std::string_view engine_kind_folder(EngineKind kind) { return row(kind).folder; }
std::string_view engine_display_name(EngineKind kind) { return row(kind).display_name; }
bool is_resident(EngineKind kind) { return row(kind).resident; }

std::filesystem::path engine_kind_dir(std::filesystem::path root, EngineKind kind) {
  root /= std::string(engine_kind_folder(kind));
  return root;
}

const ModelFileSpec* find_file_by_role(const std::vector<ModelFileSpec>& files, std::string_view role) {
  for (const auto& f : files) {
    if (f.role == role) return &f;
  }
  return nullptr;
}

core::Result<void> check_file_names(const std::vector<ModelFileSpec>& files) {
  for (const auto& f : files) {
    if (auto joined = core::join_file_name({}, f.filename); !joined) return std::move(joined).error();
  }
  return core::ok();
}

}  // namespace engine
