/*
 * Assembles the shared object of one loaded model, and tells from the roles of its files which
 * decision model they describe. build_instance makes the generation counter and the process slot
 * first, lets the kind's row build the capability objects around them, and only then fills the
 * instance, so a failed build leaves no half-made instance. resolve_decision_artifacts looks only
 * at roles and joined paths, and returns its refusals as error values.
 */
#include "engine/instance.h"

#include <algorithm>
#include <vector>

#include "core/fs.h"
#include "engine/kind_engines.h"
#include "inference/calibrator.h"
#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

bool has_role(const std::vector<ModelFileSpec>& files, std::string_view role) {
  return find_file_by_role(files, role) != nullptr;
}

// The role must be present, since the lookup's result is dereferenced unchecked; callers test
// has_role first.
core::Result<fs::path> role_path(const std::vector<ModelFileSpec>& files, std::string_view role,
                                 const fs::path& models_dir) {
  return core::join_file_name(models_dir, find_file_by_role(files, role)->filename);
}

// The calibrator of a kind whose gate follows its speed, from the seed and the clamped alpha.
std::shared_ptr<inference::Calibrator> make_calibrator(double seed, double alpha) {
  return std::make_shared<inference::Calibrator>(seed, alpha);
}

}  // namespace

core::Result<DecisionArtifacts> resolve_decision_artifacts(const std::vector<ModelFileSpec>& files,
                                                           const fs::path& models_dir) {
  // The tokenizer belongs to both sets, so it does not tell them apart: the other roles decide.
  const bool kev = has_role(files, "head") && has_role(files, "tokenizer");
  const bool imajev = has_role(files, "readout") && has_role(files, "readout_manifest") &&
                      has_role(files, "calibration") && has_role(files, "tokenizer");
  if (kev && imajev) return core::Error{std::string(decision_both_sets_text)};
  if (kev) {
    auto head = role_path(files, "head", models_dir);
    if (!head) return std::move(head).error();
    auto tokenizer = role_path(files, "tokenizer", models_dir);
    if (!tokenizer) return std::move(tokenizer).error();
    return DecisionArtifacts{KevArtifacts{std::move(*head), std::move(*tokenizer)}};
  }
  if (imajev) {
    std::vector<fs::path> paths;
    // The order must match the fields of ImajevArtifacts, which is filled by position from
    // paths[0] to paths[3].
    for (std::string_view role : {"readout", "readout_manifest", "calibration", "tokenizer"}) {
      auto path = role_path(files, role, models_dir);
      if (!path) return std::move(path).error();
      paths.push_back(std::move(*path));
    }
    return DecisionArtifacts{ImajevArtifacts{paths[0], paths[1], paths[2], paths[3]}};
  }
  // A head without its tokenizer is refused here, while a tokenizer alone falls through to the
  // empty variant: the model simply has no decision part.
  if (has_role(files, "head") || has_role(files, "readout")) {
    return core::Error{std::string(decision_incomplete_text)};
  }
  return DecisionArtifacts{};
}

double clamp_calibrator_alpha(double alpha) { return std::clamp(alpha, 0.0, 1.0); }

core::Result<InstancePtr> build_instance(state::App& app, std::string model_name, EngineKind kind,
                                         std::uint16_t port, std::vector<ModelFileSpec> files,
                                         std::uint32_t np, std::uint32_t gate, double seed, double alpha,
                                         double t_idle, double t_full) {
  // One counter is shared by the slot and the instance; a second one would let their generations
  // drift apart.
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto process = std::make_shared<EngineProcess>(generation);

  const KindEngines& engines = kind_engines(kind);
  // The kind's capability objects; a mode the instance does not serve stays
  // absent, and its tasks fail with the missing-capability text.
  auto capabilities = engines.build(EngineInputs{app, port, process, files});
  if (!capabilities) return std::move(capabilities).error();

  auto instance = std::make_shared<EngineInstance>();
  instance->model_name = std::move(model_name);
  // Moved only after the capability build, which takes `files` and `process` as inputs.
  instance->files = std::move(files);
  instance->process = std::move(process);
  instance->generation = std::move(generation);
  instance->gate = inference::InferenceGate::create(gate);
  // For other kinds the calibrator stays null, the two targets stay 0, and seed and alpha go
  // unused.
  if (engines.calibrated) {
    instance->calibrator = make_calibrator(seed, clamp_calibrator_alpha(alpha));
    instance->t_idle = t_idle;
    instance->t_full = t_full;
  }
  instance->autoregressive = std::move(capabilities->autoregressive);
  instance->perception = std::move(capabilities->perception);
  instance->synthesis = std::move(capabilities->synthesis);
  instance->decision = std::move(capabilities->decision);
  instance->np = np;
  instance->effective_concurrency.store(gate);
  instance->port = port;
  instance->kind = kind;
  return instance;
}

}  // namespace engine
