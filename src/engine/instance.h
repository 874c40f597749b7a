#pragma once

// One loaded model: its files, its engine's process slot, its admission gate
// and the capability objects through which tasks reach the engine.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "engine/capabilities.h"
#include "engine/kind.h"
#include "engine/process.h"
#include "inference/gate.h"
#include "state/types.h"

namespace state { class App; }
namespace inference { class Calibrator; }

namespace engine {

// The circuit breaker's counters (engine/breaker.h), private to its functions.
class BreakerCounters {
  friend struct BreakerAccess;
  struct Fields {
    std::atomic<std::uint32_t> consecutive_failures{0};
    std::atomic<std::uint64_t> last_failure_ms{0};  // wall clock
    std::atomic<std::uint64_t> last_trip_ms{0};     // wall clock
    std::atomic<std::uint32_t> cumulative_trips{0};
    std::atomic<bool> restart_in_progress{false};
  };
  Fields fields_;
};

// The platform's verdict on a loaded model (its model_probe_ack).
struct PlatformProbeAnswer {
  bool passed = false;
  std::string code;
  std::string message;
  std::string detail;
};

// The last answer of each check of a loaded model. Kept with the instance so
// that a page opened (or reloaded) after the checks still reads them; they
// go when the model is unloaded.
struct ModelChecks {
  std::optional<state::SelfProbeResult> self_probe;
  std::optional<PlatformProbeAnswer> platform_probe;
};

// Shared by the registry and every task or loop working on the model. Only
// the atomics, the gate, the calibrator and the process slot change after
// the build; restarts reuse the instance.
struct EngineInstance {
  std::string model_name;
  std::vector<ModelFileSpec> files;
  std::shared_ptr<EngineProcess> process;
  GenerationCounter generation;  // the same counter the slot holds
  std::shared_ptr<inference::InferenceGate> gate;
  std::shared_ptr<inference::Calibrator> calibrator;  // llama only
  double t_idle = 0.0;  // target tokens/s of one stream, mode idle (llama)
  double t_full = 0.0;  // the same for mode full

  std::shared_ptr<AutoregressiveEngine> autoregressive;
  std::shared_ptr<PerceptionEngine> perception;
  std::shared_ptr<SynthesisEngine> synthesis;
  std::shared_ptr<DecisionEngine> decision;

  // llama "-np" slots the engine runs now: set at the build, updated by every
  // restart, so a mode switch and the heartbeat compare with the real ones.
  std::atomic<std::uint32_t> np{1};
  std::atomic<std::uint32_t> effective_concurrency{1};
  std::atomic<std::uint32_t> pending_concurrency{0};
  std::atomic<std::uint32_t> pending_beats{0};
  std::atomic<std::uint32_t> active_tasks{0};
  // Tasks from their arrival at the gate until their result is queued,
  // waiting ones included.
  std::atomic<std::uint32_t> tasks_in_frame{0};
  BreakerCounters breaker;
  std::atomic<bool> self_probe_failed{false};
  core::Guarded<ModelChecks> checks;
  // From its registration until its load's node join decides how the
  // platform hears of it: a register_ack's replay leaves it to the join.
  std::atomic<bool> join_pending{false};
  // Set by the first instance_down; later calls (watchdog and breaker may both
  // get there) do nothing.
  std::atomic<bool> taken_down{false};
  // The external-load pause holds the gate closed: its resume reopens it. Only
  // gates the pause closed (or a restart handed to it) carry this mark.
  std::atomic<bool> held_by_external_load{false};
  // A restart (mode switch, breaker, recovery) runs: a register_ack's replay
  // passes the instance over and marks `replay_waits`; the restart then
  // reports it once its engine answers (or takes it down when it fails).
  std::atomic<bool> restarting{false};
  std::atomic<bool> replay_waits{false};
  // Set once the instance has left the registry; the media transfers of its
  // tasks carry it and end then, instead of outliving the engine.
  std::shared_ptr<std::atomic<bool>> out_of_service = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port = 0;
  EngineKind kind = EngineKind::llama;
};

using InstancePtr = std::shared_ptr<EngineInstance>;

// The decision model a llama model's files call for.
struct KevArtifacts {  // decision head
  std::filesystem::path head;
  std::filesystem::path tokenizer;
};
struct ImajevArtifacts {  // readout
  std::filesystem::path readout;
  std::filesystem::path manifest;
  std::filesystem::path calibration;
  std::filesystem::path tokenizer;
};
using DecisionArtifacts = std::variant<std::monostate, KevArtifacts, ImajevArtifacts>;

inline constexpr std::string_view decision_both_sets_text =
    "决策工件配置错误：kev（head）与 imajev（readout）工件同时存在";
inline constexpr std::string_view decision_incomplete_text =
    "决策工件配置错误：head/readout 存在但配套工件不完整（kev 需 head+tokenizer；imajev 需 "
    "readout+readout_manifest+calibration+tokenizer）";

// Which decision model the roles describe (paths joined onto models_dir), or
// the refusal text when the artefacts do not fit together. No disk access.
core::Result<DecisionArtifacts> resolve_decision_artifacts(const std::vector<ModelFileSpec>& files,
                                                           const std::filesystem::path& models_dir);

// The calibrator's smoothing weight: alpha kept within [0, 1].
double clamp_calibrator_alpha(double alpha);

// Builds the instance of a model: an empty process slot at generation 0, a
// gate of capacity max(gate, 1), for a calibrated kind (llama) the calibrator
// (seed, clamped alpha), and the capability objects of the kind's row. Reads only
// the configuration; touches no model file. Fails with the user's text.
core::Result<InstancePtr> build_instance(state::App& app, std::string model_name, EngineKind kind,
                                         std::uint16_t port, std::vector<ModelFileSpec> files,
                                         std::uint32_t np, std::uint32_t gate, double seed, double alpha,
                                         double t_idle, double t_full);

}  // namespace engine
