/*
 * Tests how machine figures are gathered: GPU readings through a loadable NVML library, CPU load
 * and memory from proc-style text, and the JSON built from them. A fake shared library takes the
 * place of NVML; environment variables steer it, and it logs the calls it gets so that their order
 * can be checked. CPU load needs two readings, so the reader object keeps the last one between
 * calls. The closing test runs the real command on the host, where just the shape of the answer
 * and the relations between its figures can be known.
 */
#include "gpu/sampler.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "state/app.h"
#include "support/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_file;

const std::string fake_nvml = std::string(VELMORASTIC_BINARY_DIR) + "/tests/fixtures/libfake-nvml.so";

// Sets the fake library's knobs for one test and clears them after.
class FakeNvml : public ::testing::Test {
 protected:
  void TearDown() override {
    // Environment variables belong to the whole process, so one left set would steer the next test
    // too.
    for (const char* name : {"FAKE_NVML_FAIL", "FAKE_NVML_UTIL", "FAKE_NVML_TEMP", "FAKE_NVML_USED_BYTES", "FAKE_NVML_LOG"}) {
      ::unsetenv(name);
    }
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // One logged call per line, in the order they were made.
    std::istringstream lines{read_file(log_.path() / "calls")};
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  void log_calls() { ::setenv("FAKE_NVML_LOG", (log_.path() / "calls").c_str(), 1); }
  TempDir log_;
};

TEST_F(FakeNvml, ReadsGpuZeroAndShutsDown) {
  // The 123 extra bytes below make the figure uneven: rounding up would give 8193 MiB.
  log_calls();
  ::setenv("FAKE_NVML_USED_BYTES", std::to_string((8ull << 30) + 123).c_str(), 1);
  const auto sample = gpu::sample_gpu_from(fake_nvml.c_str());
  EXPECT_EQ(sample.gpuUtil, std::optional<std::uint32_t>(42));
  EXPECT_EQ(sample.gpuTempC, std::optional<std::uint32_t>(65));
  EXPECT_EQ(sample.vramUsedMb, std::optional<std::uint64_t>(8192));  // whole MiB, rounded down
  // NVML's versioned structs carry their size in the low bits and their version from bit 24 up: 40
  // + 2 * 16777216 = 33554472.
  const auto version = std::to_string(40u | (2u << 24));
  EXPECT_EQ(calls(), (std::vector<std::string>{"init", "handle 0", "utilization", "temperature 0", "memory " + version,
                                               "shutdown"}));
}

TEST_F(FakeNvml, AFailedReadingLeavesOnlyItsOwnFieldOut) {
  // Each row names the calls that fail, separated by commas, and says which fields must still be
  // there.
  const struct {
    const char* fail;
    bool util;
    bool temp;
    bool vram;
    bool shutdown;
  } cases[] = {
      {"temperature", true, false, true, true},
      {"utilization,memory", false, true, false, true},
      {"handle", false, false, false, true},  // initialised, so shut down again
      {"init", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // Otherwise a "shutdown" logged by an earlier row could satisfy the check below.
    std::filesystem::remove(log_.path() / "calls");
    log_calls();
    ::setenv("FAKE_NVML_FAIL", c.fail, 1);
    const auto sample = gpu::sample_gpu_from(fake_nvml.c_str());
    EXPECT_EQ(sample.gpuUtil.has_value(), c.util);
    EXPECT_EQ(sample.gpuTempC.has_value(), c.temp);
    EXPECT_EQ(sample.vramUsedMb.has_value(), c.vram);
    const auto seen = calls();
    // back() on an empty vector is undefined, so emptiness is tested first. After a failed init
    // nothing was started, so no shutdown may follow.
    EXPECT_EQ(!seen.empty() && seen.back() == "shutdown", c.shutdown);
  }
}

TEST(SampleGpu, WithoutTheLibraryEveryFieldIsAbsent) {
  const auto sample = gpu::sample_gpu_from("libno-such-nvml.so.1");
  // An optional is true when it holds a value, even 0, so this checks presence and not the
  // readings.
  EXPECT_FALSE(sample.gpuUtil || sample.gpuTempC || sample.vramUsedMb);
  gpu::MachineMetrics m;
  m.gpuInfo = state::GpuInfo::cpu_only();
  m.cpuUtil = 3;
  std::vector<std::string> keys;
  const auto j = gpu::to_json(m);
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Unset GPU fields are left out of the JSON rather than written as null, and the other keys keep
  // this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"gpuInfo", "cpuUtil", "memUsedMb", "memTotalMb"}));
}

TEST(ProcStat, BusyShareBetweenTwoReadings) {
  // Idle is the fourth plus the fifth figure, 800 + 50; the total is 100 + 50 + 800 + 50. The cpu0
  // line must not be added in.
  auto before = gpu::parse_proc_stat("cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->idle, 850u);
  EXPECT_EQ(before->total, 1000u);
  auto after = gpu::parse_proc_stat("cpu  140 0 60 840 60 0 0 0 0 0\n");
  ASSERT_TRUE(after.has_value());
  EXPECT_FLOAT_EQ(gpu::cpu_usage_between(*before, *after), 50.0f);  // 50 busy of 100 ticks
  // No ticks passed between equal readings, and the answer is 0 instead of a division by zero.
  EXPECT_FLOAT_EQ(gpu::cpu_usage_between(*after, *after), 0.0f);
  // Refused are a missing summary "cpu" line, a figure that is not a number, and fewer than four
  // figures, which leaves idle unknown.
  for (const char* bad : {"", "cpu0 1 2 3 4", "cpu  1 2 x 4", "cpu  1 2 3", "intr 5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(gpu::parse_proc_stat(bad).has_value());
  }
}

TEST(WholePercent, RoundsHalvesAwayAndSaturates) {
  // Casting a negative, NaN or too large float to an unsigned integer is undefined in C++, so
  // these inputs need fixed answers.
  const struct {
    float usage;
    std::uint32_t want;
  } cases[] = {
      {37.5f, 38}, {37.4f, 37}, {0.5f, 1}, {0.0f, 0}, {-3.0f, 0}, {std::nanf(""), 0}, {1e10f, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(gpu::whole_percent(c.usage), c.want);
  }
}

TEST(MachineMetrics, MemoryFiguresAndCpuFromTheReadersFiles) {
  TempDir proc;
  // Used memory is total less available: (16777216 - 6291456) / 1024 = 10240. Taking MemFree
  // instead would give 16383.
  write_file(proc / "meminfo", "MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:    6291456 kB\n");
  write_file(proc / "stat", "cpu  100 0 50 800 50 0 0 0 0 0\n");
  gpu::SystemInfoReader reader{proc.path()};
  auto first = gpu::collect_machine_metrics(reader, state::GpuInfo::cpu_only(), {});
  EXPECT_EQ(first.memTotalMb, 16384u);
  EXPECT_EQ(first.memUsedMb, 10240u);
  EXPECT_EQ(first.cpuUtil, 15u);  // the first reading covers the time since boot
  // The same reader has to be used again, as it holds the reading to compare with. Measured since
  // boot, this would be 200 of 1100 ticks, or 18.
  write_file(proc / "stat", "cpu  140 0 60 840 60 0 0 0 0 0\n");
  gpu::GpuSample sample;
  sample.gpuTempC = 70;
  auto second = gpu::collect_machine_metrics(reader, state::GpuInfo::cpu_only(), sample);
  EXPECT_EQ(second.cpuUtil, 50u);  // only the interval since the previous call
  EXPECT_EQ(gpu::to_json(second)["gpuTempC"], 70);
  EXPECT_FALSE(gpu::to_json(second).contains("gpuUtil"));
  // Without MemAvailable the used figure cannot be worked out, so there is no result at all.
  EXPECT_FALSE(gpu::parse_meminfo("MemTotal: 5 kB\n").has_value());
}

// Results have no empty state, which the test's futures need.
core::Task<std::optional<nlohmann::ordered_json>> metrics_of(state::App& app) {
  auto answer = co_await gpu::get_machine_metrics(app);
  // The error itself is dropped; the test just sees that there is no answer.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

TEST(MachineMetrics, TheCommandAnswersTheDeclaredKeysOfThisMachine) {
  TestApp t;
  // Filling the cache first fixes the backend in the answer, whatever GPU the host has.
  t.state().gpu_info_cache.set(state::GpuInfo::cpu_only());
  auto answer = t.run(metrics_of(t.app()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->begin().key(), "gpuInfo");
  EXPECT_EQ((*answer)["gpuInfo"]["backend"], "Cpu");
  EXPECT_GT((*answer)["memTotalMb"].get<std::uint64_t>(), 0u);
  EXPECT_LE((*answer)["memUsedMb"].get<std::uint64_t>(), (*answer)["memTotalMb"].get<std::uint64_t>());
}

}  // namespace
