/*
 * Turns the shared enums into fixed texts and builds the GPU record for a machine without one. The
 * switches name each enumerator and return the fallback text after the switch, so a value outside
 * the enum still gets a text. Product codes go through one table read in both directions, which
 * keeps parsing and printing in step.
 */
#include "state/types.h"

#include <array>
#include <utility>

namespace state {

std::string_view to_text(WsStatus s) {
  switch (s) {
    case WsStatus::connecting: return "connecting";
    case WsStatus::connected: return "connected";
    case WsStatus::disconnected: break;
  }
  return "disconnected";
}

std::string_view to_text(LlamaStatus::Kind k) {
  switch (k) {
    case LlamaStatus::Kind::starting: return "starting";
    case LlamaStatus::Kind::ready: return "ready";
    case LlamaStatus::Kind::error: return "error";
    case LlamaStatus::Kind::stopped: break;
  }
  return "stopped";
}

std::string_view backend_json_name(GpuBackend b) {
  switch (b) {
    case GpuBackend::Metal: return "Metal";
    case GpuBackend::CudaV12: return "CudaV12";
    case GpuBackend::Vulkan: return "Vulkan";
    case GpuBackend::Cpu: break;
  }
  return "Cpu";
}

std::string_view backend_query_name(GpuBackend b) {
  switch (b) {
    case GpuBackend::Metal: return "metal";
    case GpuBackend::CudaV12: return "cuda";
    case GpuBackend::Vulkan: return "vulkan";
    case GpuBackend::Cpu: break;
  }
  return "cpu";
}

std::string_view backend_log_name(GpuBackend b) {
  // CUDA is the one backend whose log name differs from its query name: "cuda12" against "cuda".
  return b == GpuBackend::CudaV12 ? "cuda12" : backend_query_name(b);
}

GpuInfo GpuInfo::cpu_only() {
  GpuInfo g;
  g.model = "CPU (No GPU detected)";
  g.backend = GpuBackend::Cpu;
  g.vendor = "Unknown";
  return g;
}

namespace {
// A row dropped without lowering the 8 would leave an empty text, and an empty code would then
// match it as translate.
constexpr std::array<std::pair<std::string_view, ProductKind>, 8> product_codes{{
    {"translate", ProductKind::translate},
    {"chat", ProductKind::chat},
    {"stt", ProductKind::stt},
    {"tts", ProductKind::tts},
    {"ocr", ProductKind::ocr},
    {"decision", ProductKind::decision},
    {"meeting", ProductKind::meeting},
    {"image", ProductKind::image},
}};
}  // namespace

std::optional<ProductKind> product_kind_from_code(std::string_view code) {
  for (const auto& [text, kind] : product_codes) {
    if (text == code) return kind;
  }
  return std::nullopt;
}

std::string_view to_text(ProductKind p) {
  for (const auto& [text, kind] : product_codes) {
    if (kind == p) return text;
  }
  // Reached only by a value without a row in the table.
  return "translate";
}

}  // namespace state
