#pragma once

// Momentary readings of the machine: GPU 0 through the NVIDIA management
// library (loaded for each sample), CPU use from /proc/stat deltas and
// physical memory from /proc/meminfo. Nothing samples in the background.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "state/types.h"

namespace state { class App; }

namespace gpu {

// One reading of GPU 0; a figure that could not be read is absent.
struct GpuSample {
  std::optional<std::uint32_t> gpuUtil;     // percent
  std::optional<std::uint32_t> gpuTempC;    // degrees Celsius
  std::optional<std::uint64_t> vramUsedMb;  // used bytes >> 20
};

// Loads libnvidia-ml.so.1, reads GPU 0 and releases the library again.
// Blocking; never fails (no library: every field absent).
GpuSample sample_gpu();
// The same with another library file (tests).
GpuSample sample_gpu_from(const char* library);

// Cumulative CPU time of the first "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle + iowait
  std::uint64_t total = 0;  // user … steal (guest time is already in user)
};
std::optional<CpuTimes> parse_proc_stat(std::string_view text);
// Percent of non-idle time between two readings; 0 when no time passed.
float cpu_usage_between(const CpuTimes& before, const CpuTimes& after);

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// MemTotal and MemAvailable (kB) of /proc/meminfo.
std::optional<MemoryFigures> parse_meminfo(std::string_view text);
// The figures of this machine, or nothing when /proc/meminfo cannot be read.
std::optional<MemoryFigures> read_memory_figures();

// Whole percent: rounded half away from zero, negative or NaN as 0,
// saturated at 4294967295.
std::uint32_t whole_percent(float usage);

// A system-information reader: CPU use over the time since its previous
// refresh (since boot for the first one) and the memory figures of its last
// refresh. Not synchronised: one owner at a time.
class SystemInfoReader {
 public:
  explicit SystemInfoReader(std::filesystem::path proc_root = "/proc");
  void refresh_cpu();
  void refresh_memory();
  float cpu_usage() const { return cpu_usage_; }
  std::uint64_t total_memory() const { return memory_.total_bytes; }
  std::uint64_t available_memory() const { return memory_.available_bytes; }

 private:
  std::filesystem::path proc_root_;
  CpuTimes last_cpu_{};
  float cpu_usage_ = 0.0f;
  MemoryFigures memory_{};
};

// The answer of get_machine_metrics. JSON keys in this order; absent GPU
// figures are left out.
struct MachineMetrics {
  state::GpuInfo gpuInfo;
  std::optional<std::uint64_t> vramUsedMb;
  std::optional<std::uint32_t> gpuUtil;
  std::optional<std::uint32_t> gpuTempC;
  std::uint32_t cpuUtil = 0;
  std::uint64_t memUsedMb = 0;
  std::uint64_t memTotalMb = 0;
};
nlohmann::ordered_json to_json(const MachineMetrics& metrics);

// The figures of one reading: the GPU sample, then the reader refreshed (CPU,
// then memory). Blocking.
MachineMetrics collect_machine_metrics(SystemInfoReader& reader, const state::GpuInfo& info,
                                       const GpuSample& sample);

// The get_machine_metrics command: the cached GPU record (detecting it on
// the first call) and one reading on the blocking pool, with the process-wide
// reader of AppState, so its CPU figure covers the time since the previous call.
core::Task<core::Result<nlohmann::ordered_json>> get_machine_metrics(state::App& app);

// The process-wide reader behind get_machine_metrics, under its own lock.
struct SharedSystemReader {
  std::mutex mutex;
  SystemInfoReader reader;
};

}  // namespace gpu
