/*
 * Measures the machine's current load: GPU figures from the NVIDIA management library, CPU and
 * memory figures from /proc. get_machine_metrics gets the GpuInfo, then samples on the blocking
 * pool and returns the result as JSON. CPU usage is a difference between two readings, so one
 * SystemInfoReader is kept in app state and shared under a mutex. The GPU sample keeps no state
 * and is taken before that lock.
 */
#include "gpu/sampler.h"

#include <dlfcn.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/log.h"
#include "gpu/gpu.h"
#include "state/app.h"
#include "gpu/log.h"

namespace gpu {

namespace {

auto sampler_logger() { return core::logger("app_lib::gpu::sampler"); }

// The parts of the management library's interface that a sample uses.
namespace nvml {
using Return = int;  // 0 is success
using Device = void*;
// Filled in by the library through a pointer, so field order and types must match its C interface.
struct Utilization {
  unsigned int gpu;
  unsigned int memory;
};
struct MemoryV2 {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
// The low bits carry the structure size and the top byte the version: 40 | (2 << 24) is 33554472.
// The library uses it to tell which layout the caller passes.
constexpr unsigned int memory_v2_version = static_cast<unsigned int>(sizeof(MemoryV2)) | (2u << 24);
constexpr int temperature_gpu = 0;

using InitFn = Return (*)();
using ShutdownFn = Return (*)();
using HandleByIndexFn = Return (*)(unsigned int, Device*);
using UtilizationFn = Return (*)(Device, Utilization*);
using TemperatureFn = Return (*)(Device, int, unsigned int*);
using MemoryInfoFn = Return (*)(Device, MemoryV2*);
}  // namespace nvml

// Four bytes of version, four of padding and four 8-byte counters make 40; another layout would
// make memory_v2_version wrong.
static_assert(sizeof(nvml::MemoryV2) == 40);

struct LibraryCloser {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// Gives null when the library lacks the name, so the result must be tested before it is called. Fn
// must match the real signature, as nothing checks the cast.
template <class Fn>
Fn symbol(const Library& library, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(library.get(), name));
}

// Shuts the library down when a sample ends, whichever reading failed.
struct Initialised {
  nvml::ShutdownFn shutdown;
  ~Initialised() {
    if (shutdown) shutdown();
  }
};

// Reads leading digits and ignores what follows: "16384 kB" gives 16384. A leading blank or sign,
// or an overflow, gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

GpuSample sample_gpu() { return sample_gpu_from("libnvidia-ml.so.1"); }

// Loads the library at run time, so a machine without it simply gets an empty sample. Once a
// device handle is obtained, the three readings are independent: one that is missing or fails
// leaves only its own field empty.
GpuSample sample_gpu_from(const char* library_name) {
  GpuSample sample;
  Library library{::dlopen(library_name, RTLD_NOW | RTLD_LOCAL)};
  if (!library) return sample;
  auto init = symbol<nvml::InitFn>(library, "nvmlInit_v2");
  if (!init || init() != 0) return sample;
  // Created only after a successful init, and declared after library so that it is destroyed
  // first: shutdown has to run while the library is still loaded.
  Initialised initialised{symbol<nvml::ShutdownFn>(library, "nvmlShutdown")};

  auto by_index = symbol<nvml::HandleByIndexFn>(library, "nvmlDeviceGetHandleByIndex_v2");
  nvml::Device device = nullptr;
  // Index 0 means that only the first device is sampled.
  if (!by_index || by_index(0, &device) != 0) return sample;

  if (auto utilization = symbol<nvml::UtilizationFn>(library, "nvmlDeviceGetUtilizationRates")) {
    nvml::Utilization rates{};
    if (utilization(device, &rates) == 0) sample.gpuUtil = rates.gpu;
  }
  if (auto temperature = symbol<nvml::TemperatureFn>(library, "nvmlDeviceGetTemperature")) {
    unsigned int celsius = 0;
    if (temperature(device, nvml::temperature_gpu, &celsius) == 0) sample.gpuTempC = celsius;
  }
  if (auto memory_info = symbol<nvml::MemoryInfoFn>(library, "nvmlDeviceGetMemoryInfo_v2")) {
    nvml::MemoryV2 memory{};
    // The version must be set before the call, since the library reads it to choose the layout.
    memory.version = nvml::memory_v2_version;
    if (memory_info(device, &memory) == 0) sample.vramUsedMb = memory.used >> 20;
  }
  return sample;
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  const auto line_end = text.find('\n');
  std::string_view line = text.substr(0, line_end);
  // The blank after "cpu" selects the line summed over all processors; a per-core line such as
  // "cpu0" is rejected.
  if (line.substr(0, 4) != "cpu ") return std::nullopt;
  std::istringstream fields{std::string(line.substr(4))};
  // Fields absent from a shorter line stay 0 and so add nothing to the sums.
  std::uint64_t value[8] = {};
  int read = 0;
  for (; read < 8; ++read) {
    std::string field;
    if (!(fields >> field)) break;
    auto parsed = parse_u64(field);
    if (!parsed) return std::nullopt;
    value[read] = *parsed;
  }
  if (read < 4) return std::nullopt;  // user nice system idle at least
  CpuTimes times;
  // Waiting for I/O counts as idle. "cpu 100 0 50 800 50 0 0 0" gives idle 850 and total 1000.
  times.idle = value[3] + value[4];  // idle, iowait
  for (int i = 0; i < 8; ++i) times.total += value[i];
  return times;
}

float cpu_usage_between(const CpuTimes& before, const CpuTimes& after) {
  // Without progress in the counters there is nothing to divide by, so the usage is 0.
  if (after.total <= before.total) return 0.0f;
  const auto total = static_cast<double>(after.total - before.total);
  // An idle counter that went backwards counts as no idle time, which avoids unsigned wrap-around.
  // Normally, going from total 1000 and idle 850 to 1200 and 950 gives 200 and 100, so 50 percent.
  const auto idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  const double busy = std::max(0.0, total - idle);
  return static_cast<float>(busy / total * 100.0);
}

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves past the line before any continue, so the loop always advances.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    auto rest = line.substr(colon + 1);
    const auto digits = rest.find_first_not_of(' ');
    // A wanted line without a readable number fails the whole parse, so the caller never gets half
    // a pair.
    if (digits == std::string_view::npos) return std::nullopt;
    auto kib = parse_u64(rest.substr(digits));
    if (!kib) return std::nullopt;
    (key == "MemTotal" ? total : available) = *kib * 1024;
  }
  if (!total || !available) return std::nullopt;
  // Capping available at the total keeps total minus available from wrapping below zero.
  return MemoryFigures{*total, std::min(*available, *total)};
}

std::optional<MemoryFigures> read_memory_figures() {
  auto text = core::read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

std::uint32_t whole_percent(float usage) {
  // NaN needs its own test, because comparisons with it are false and it would reach the cast.
  if (std::isnan(usage) || usage <= 0.0f) return 0;
  const double rounded = std::round(static_cast<double>(usage));  // halves away from zero
  // Converting an out-of-range double to an integer is undefined, so large values stop at the
  // maximum first. In the normal range 49.5 becomes 50 and 12.4 becomes 12.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

SystemInfoReader::SystemInfoReader(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

// Usage covers the time since the last successful refresh, whoever asked for it. When the file
// cannot be read or parsed, the old usage and counters stay, and the next difference spans the
// longer period.
void SystemInfoReader::refresh_cpu() {
  auto text = core::read_file(proc_root_ / "stat");
  if (!text) return;
  auto now = parse_proc_stat(*text);
  if (!now) return;
  cpu_usage_ = cpu_usage_between(last_cpu_, *now);
  last_cpu_ = *now;
}

// A failed read or parse keeps the previous figures.
void SystemInfoReader::refresh_memory() {
  auto text = core::read_file(proc_root_ / "meminfo");
  if (!text) return;
  if (auto figures = parse_meminfo(*text)) memory_ = *figures;
}

nlohmann::ordered_json to_json(const MachineMetrics& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["gpuInfo"] = gpu_info_json(m.gpuInfo);
  // GPU readings that were not obtained are left out entirely, not written as null.
  if (m.vramUsedMb) out["vramUsedMb"] = *m.vramUsedMb;
  if (m.gpuUtil) out["gpuUtil"] = *m.gpuUtil;
  if (m.gpuTempC) out["gpuTempC"] = *m.gpuTempC;
  out["cpuUtil"] = m.cpuUtil;
  out["memUsedMb"] = m.memUsedMb;
  out["memTotalMb"] = m.memTotalMb;
  return out;
}

MachineMetrics collect_machine_metrics(SystemInfoReader& reader, const state::GpuInfo& info,
                                       const GpuSample& sample) {
  reader.refresh_cpu();
  reader.refresh_memory();
  MachineMetrics m;
  m.gpuInfo = info;
  m.vramUsedMb = sample.vramUsedMb;
  m.gpuUtil = sample.gpuUtil;
  m.gpuTempC = sample.gpuTempC;
  m.cpuUtil = whole_percent(reader.cpu_usage());
  const auto total = reader.total_memory();
  // With a total of 17179869184 bytes and 4294967296 available, used becomes 12288 MiB of 16384.
  const auto available = std::min(reader.available_memory(), total);
  m.memUsedMb = (total - available) >> 20;
  m.memTotalMb = total >> 20;
  return m;
}

core::Task<core::Result<nlohmann::ordered_json>> get_machine_metrics(state::App& app) {
  const state::GpuInfo info = co_await get_gpu_info(app);
  // The slot's lock covers the creation, so simultaneous first callers share one reader and its
  // CPU history.
  auto shared = app.state().machine_metrics_reader.with([](std::shared_ptr<SharedSystemReader>& slot) {
    if (!slot) slot = std::make_shared<SharedSystemReader>();
    return slot;
  });
  // Captures by value: the shared pointer keeps the reader alive for as long as the job runs on
  // the pool.
  auto job = [shared, info] {
    const GpuSample sample = sample_gpu();  // outside the reader's lock
    // Held over refresh and readout, so that one job's counters are not replaced by another's
    // halfway.
    std::lock_guard lock{shared->mutex};
    return to_json(collect_machine_metrics(shared->reader, info, sample));
  };
  try {
    co_return co_await app.runtime().spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    sampler_logger()->warn("machine metrics failed: {}", e.what());
    co_return core::Error{e.what()};
  }
}

}  // namespace gpu
