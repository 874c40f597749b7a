#pragma once

// GPU detection: the machine's main graphics adapter as one GpuInfo, detected
// once per run and cached in AppState. On Linux: the nvidia-smi query first,
// then the adapters under /sys/class/drm, else the CPU record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.h"
#include "state/types.h"

namespace state { class App; }

namespace gpu {

// An adapter that could be the main one; the higher rank wins, the first of
// equal ranks stays.
struct AdapterCandidate {
  std::uint8_t rank = 1;  // 3 NVIDIA, 2 AMD and Intel Arc, 1 anything else
  state::GpuInfo info;
};

// Nothing for basic, software and virtual adapters.
std::optional<AdapterCandidate> classify_adapter(std::string_view name, std::uint64_t adapter_ram_bytes);

// The first line of "nvidia-smi --query-gpu=name,memory.total,memory.free
// --format=csv,noheader,nounits"; nothing when it names no adapter.
std::optional<state::GpuInfo> parse_nvidia_smi_query(std::string_view text);

// The best adapter of "wmic path win32_VideoController get
// Name,AdapterRAM,DriverVersion /format:csv" output.
std::optional<AdapterCandidate> parse_wmic_output(std::string_view text);
// One Win32_VideoController object of the CIM query's JSON.
std::optional<AdapterCandidate> parse_cim_adapter(const nlohmann::json& value);
// The best adapter of the CIM query's whole output (an object or an array).
std::optional<AdapterCandidate> parse_cim_output(std::string_view text);

// The value after "{key}:" in plain nvidia-smi output, up to white space.
std::optional<std::string> extract_smi_value(std::string_view text, std::string_view key);
// Sets the CUDA and driver versions from plain nvidia-smi output (nothing
// when the program failed) and picks CudaV12, or Vulkan below CUDA 12.
void apply_smi_versions(state::GpuInfo& info, const std::optional<std::string>& plain_smi_output);
// Runs plain nvidia-smi and applies its versions. Blocking.
void enrich_nvidia_cuda(state::GpuInfo& info);

// Where detection looks; the defaults are the machine's own.
struct DetectionSources {
  std::filesystem::path drm_root = "/sys/class/drm";
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};
// The best adapter among the DRM cards (PCI vendor ids, AMD's
// mem_info_vram_total); names come from pci.ids when it is installed.
std::optional<AdapterCandidate> scan_drm_adapters(const DetectionSources& sources);

// Blocking; runs at most two programs and never fails.
state::GpuInfo detect_gpu_blocking(const DetectionSources& sources = {});

// The cached GpuInfo; on a miss detects on the blocking pool and fills the
// cache unless another caller filled it meanwhile. Never fails.
core::Task<state::GpuInfo> get_gpu_info(state::App& app);

// {"model", "vramMb", "vramAvailableMb", "backend", "vendor", "cudaVersion",
// "driverVersion"} in this order, absent versions as null.
nlohmann::ordered_json gpu_info_json(const state::GpuInfo& info);

// The detect_gpu command: the JSON form of get_gpu_info. Never fails.
core::Task<nlohmann::ordered_json> detect_gpu_json(state::App& app);

}  // namespace gpu
