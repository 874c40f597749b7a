#pragma once

// What a kind's row (kind.cpp) says of its engine: how an instance's
// capability objects are built, how its resident server is launched, how it
// is self-probed and how a one-shot kind finds its files. Each kind's
// functions live in its own engine file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/capabilities.h"
#include "engine/instance.h"
#include "engine/process.h"
#include "state/types.h"

namespace state { class App; }

namespace engine {

// What the capability objects of a new instance are built from.
struct EngineInputs {
  state::App& app;
  std::uint16_t port;
  const std::shared_ptr<EngineProcess>& process;
  const std::vector<ModelFileSpec>& files;
};

// What a resident server's launch spec is built from.
struct LaunchInputs {
  state::App& app;
  std::string_view model_name;
  const std::vector<ModelFileSpec>& files;
  std::uint16_t port;
  std::uint32_t np;
  // The model's launch parameters, asked only by the kinds that read them.
  std::function<state::ModelLaunchParams()> launch_params;
};

using BuildEngines = core::Result<Capabilities> (*)(const EngineInputs&);
using BuildLaunchSpec = core::Result<LaunchSpec> (*)(const LaunchInputs&);
using SelfProbe = core::Task<core::Result<state::SelfProbeResult>> (*)(state::App&, InstancePtr);
using ArtifactsReady = bool (*)(state::App&, const EngineInstance&);

struct KindEngines {
  BuildEngines build;
  // Null for the kinds run once per task: they have no resident server.
  BuildLaunchSpec launch;
  SelfProbe probe;
  // Whether a one-shot instance can still run; null: its model files and its
  // program exist.
  ArtifactsReady artifacts_ready;
  // The instance's gate width follows its measured speed (a calibrator).
  bool calibrated;
};

const KindEngines& kind_engines(EngineKind kind);

}  // namespace engine
