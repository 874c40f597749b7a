#pragma once

// Plain value types shared across modules and held in AppState.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"

namespace state {

// How many engine kinds there are: the engine kind table has exactly this many
// rows (checked where it is compiled), and AppState keeps one lock a kind.
inline constexpr std::size_t engine_kind_count = 5;

enum class WsStatus { disconnected, connecting, connected };
std::string_view to_text(WsStatus s);

// Status of the llama engine as the front end sees it.
struct LlamaStatus {
  enum class Kind { stopped, starting, ready, error };
  Kind kind = Kind::stopped;
  std::string message;  // only for error

  static LlamaStatus stopped() { return {}; }
  static LlamaStatus starting() { return {Kind::starting, {}}; }
  static LlamaStatus ready() { return {Kind::ready, {}}; }
  static LlamaStatus error(std::string m) { return {Kind::error, std::move(m)}; }
  bool operator==(const LlamaStatus&) const = default;
};
std::string_view to_text(LlamaStatus::Kind k);

enum class ConcurrencyMode { idle, full };
inline std::string_view to_text(ConcurrencyMode m) { return m == ConcurrencyMode::full ? "full" : "idle"; }

enum class GpuBackend { Metal, CudaV12, Vulkan, Cpu };
// "Metal", "CudaV12", "Vulkan", "Cpu": the JSON form.
std::string_view backend_json_name(GpuBackend b);
// "metal", "cuda", "vulkan", "cpu": query strings and the feedback context.
std::string_view backend_query_name(GpuBackend b);
// "metal", "cuda12", "vulkan", "cpu": log lines.
std::string_view backend_log_name(GpuBackend b);

struct GpuInfo {
  std::string model;
  std::uint32_t vramMb = 0;
  std::uint32_t vramAvailableMb = 0;
  GpuBackend backend = GpuBackend::Cpu;
  std::string vendor;
  std::optional<std::string> cudaVersion;
  std::optional<std::string> driverVersion;
  bool operator==(const GpuInfo&) const = default;

  // The record used when no GPU is found.
  static GpuInfo cpu_only();
};

struct ProfileConfig {
  double vramRatio = 0;
  std::uint32_t modeCap = 0;
  double bandwidthGain = 1.0;
  bool operator==(const ProfileConfig&) const = default;
};

struct ConcurrencyConfig {
  double minTokensPerSecond = 16.0;
  double emaAlpha = 0.3;
  std::uint32_t hysteresisBeats = 3;
  std::uint32_t gpuExternalPauseUtil = 90;
  std::uint32_t gpuExternalResumeUtil = 50;
  std::uint32_t gpuExternalPauseBeats = 3;
  std::uint32_t gpuExternalResumeBeats = 4;
  std::uint64_t gpuExternalSampleSec = 5;
  std::uint64_t vramOverheadMb = 1024;
  ProfileConfig idle{0.15, 16, 1.0};
  ProfileConfig full{0.85, 32, 1.0};
  bool operator==(const ConcurrencyConfig&) const = default;
};

// Block count, embedding length and head counts from a GGUF header.
struct ModelArch {
  std::uint64_t block_count = 0;
  std::uint64_t embedding_length = 0;
  std::uint64_t head_count = 0;
  std::uint64_t head_count_kv = 0;
  bool operator==(const ModelArch&) const = default;
};

// One file of a model as the catalog names it: its name in the models folder
// and its role ("main", "projector", "head", …).
struct ModelFileSpec {
  std::string filename;
  std::string role;
  bool operator==(const ModelFileSpec&) const = default;

  // The argument form of load_model: {"role", "filename"} or [role, filename].
  static constexpr auto json_record() {
    using namespace core::json;
    return record("ModelFileSpec", field("role", &ModelFileSpec::role),
                  field("filename", &ModelFileSpec::filename));
  }
};

// The platform's product codes, matched exactly and case-sensitively.
enum class ProductKind { translate, chat, stt, tts, ocr, decision, meeting, image };
std::optional<ProductKind> product_kind_from_code(std::string_view code);
std::string_view to_text(ProductKind p);

// Per-model launch parameters; -1 marks an absent value.
struct ModelLaunchParams {
  double tIdle = 60.0;
  double tFull = 30.0;
  std::uint32_t ctxPerRequest = 2048;
  std::int32_t ubatchPerRequest = -1;
  std::int32_t textChunkSize = -1;
  std::int32_t rapidocrWorkers = -1;
  std::int32_t perceptionMediaMaxMb = -1;
  std::int32_t inferenceTimeoutSec = -1;
  ProductKind product = ProductKind::translate;
  bool operator==(const ModelLaunchParams&) const = default;
};

struct SelfProbeResult {
  bool ok = false;
  std::uint64_t firstTokenMs = 0;
  double tokPerSec = 0;
};

}  // namespace state
