#pragma once

// The heartbeat of a registered node: a beat every heartbeat interval (at
// least 1 s) while the node id is held and the socket is connected, metrics
// on the first beat and then every metrics interval, and before every beat
// the adjustment of each llama instance's effective concurrency.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.h"

namespace state { class App; }

namespace node {

// The "metrics" object of a heartbeat; absent fields are left out.
struct NodeMetrics {
  std::optional<std::uint32_t> gpuUtil;
  std::optional<std::uint32_t> gpuTempC;
  std::optional<std::uint64_t> vramUsedMb;
  std::optional<std::uint32_t> cpuUtil;
  std::optional<double> memUsedGb;
  std::optional<std::uint32_t> inflight;
  std::optional<std::uint32_t> nComputeDyn;
  std::optional<std::uint32_t> launchConcurrency;
  std::optional<std::uint32_t> modeCap;
  std::optional<double> vramRatio;
  std::optional<double> targetTokS;
  std::optional<double> bandwidthGain;
  std::optional<double> emaTotalTokS;
  std::optional<std::uint32_t> calibratorSamples;
  std::optional<std::string> loadedModel;
};
// A generic map: keys sorted, non-finite numbers as null.
nlohmann::json to_json(const NodeMetrics& metrics);

// Aborts the running heartbeat loop, if any, and starts a new one; the check
// and the replacement happen under one lock, so two loops never run.
void restart_heartbeat_task(state::App& app);

// The loop body; ends at the first pass without node id or connection.
core::Task<void> heartbeat_loop(state::App& app);

// Moves each llama instance towards min(n_compute, launch, mode cap) once
// hysteresisBeats beats in a row computed the same target; returns the
// total gate capacity afterwards.
std::uint32_t adjust_effective_concurrency(state::App& app);

// The calibration and mode fields of the metrics, from the primary llama
// instance and the current mode's profile.
void fill_node_metrics(state::App& app, NodeMetrics& metrics);

// Used memory in GiB, rounded to two decimals (halves away from zero).
double mem_used_gb(std::uint64_t used_bytes);

// The heartbeat's sleep: the interval, at least 1 s (0 would beat without pause).
std::chrono::seconds heartbeat_sleep(std::uint64_t interval_sec);

}  // namespace node
