#include "engine/instance.h"

#include <algorithm>
#include <vector>

#include "config/config.h"
#include "core/fs.h"
#include "engine/audiocpp.h"
#include "engine/crispasr.h"
#include "engine/llama_decision.h"
#include "engine/llama_engine.h"
#include "engine/rapidocr.h"
#include "engine/sd.h"
#include "inference/calibrator.h"
#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

bool has_role(const std::vector<ModelFileSpec>& files, std::string_view role) {
  return find_file_by_role(files, role) != nullptr;
}

core::Result<fs::path> role_path(const std::vector<ModelFileSpec>& files, std::string_view role,
                                 const fs::path& models_dir) {
  return core::join_file_name(models_dir, find_file_by_role(files, role)->filename);
}

// Everything the kind's engine object is built from.
struct EngineContext {
  state::App& app;
  EngineKind kind;
  std::uint16_t port;
  const std::shared_ptr<EngineProcess>& process;
  const std::vector<ModelFileSpec>& files;
  const DecisionArtifacts& decision;
};

// The capability objects of the kind, each built from the kind's own engine
// file; a mode the instance does not serve stays absent, and its tasks fail
// with the missing-capability text of task execution.
core::Result<Capabilities> build_kind_engine(const EngineContext& ctx) {
  Capabilities c;
  switch (ctx.kind) {
    case EngineKind::llama:
      // A llama instance with decision artefacts answers decision questions only.
      if (std::holds_alternative<std::monostate>(ctx.decision)) {
        auto llama = std::make_shared<LlamaEngine>(ctx.app, ctx.port, ctx.process);
        // Only a model launched with a projector reads images or audio.
        if (has_role(ctx.files, "projector")) c.perception = llama;
        c.autoregressive = std::move(llama);
      } else {
        auto decision = build_llama_decision_engine(ctx.app, ctx.port, ctx.process, ctx.decision);
        if (!decision) return std::move(decision).error();
        c.decision = std::move(*decision);
      }
      break;
    case EngineKind::rapidocr:
      c.perception = std::make_shared<RapidOcrEngine>(ctx.app, ctx.process, ctx.port);
      break;
    case EngineKind::crispasr: {
      auto engine = crispasr_model_paths(ctx.app, ctx.files);
      if (!engine) return std::move(engine).error();
      c.perception = std::move(*engine);
      break;
    }
    case EngineKind::audiocpp:
      c.synthesis = build_audiocpp_engine(ctx.app, ctx.port, ctx.process, ctx.files);
      break;
    case EngineKind::sd_cpp: {
      auto paths = sd_model_paths(ctx.app, ctx.files);
      if (!paths) return std::move(paths).error();
      c.synthesis = std::make_shared<SdEngine>(ctx.app, std::move(*paths));
      break;
    }
  }
  return c;
}

// The llama instance's calibrator, from the seed and the clamped alpha.
std::shared_ptr<inference::Calibrator> make_llama_calibrator(double seed, double alpha) {
  return std::make_shared<inference::Calibrator>(seed, alpha);
}

}  // namespace

core::Result<DecisionArtifacts> resolve_decision_artifacts(const std::vector<ModelFileSpec>& files,
                                                           const fs::path& models_dir) {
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
    for (std::string_view role : {"readout", "readout_manifest", "calibration", "tokenizer"}) {
      auto path = role_path(files, role, models_dir);
      if (!path) return std::move(path).error();
      paths.push_back(std::move(*path));
    }
    return DecisionArtifacts{ImajevArtifacts{paths[0], paths[1], paths[2], paths[3]}};
  }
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
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto process = std::make_shared<EngineProcess>(generation);

  DecisionArtifacts decision;
  if (kind == EngineKind::llama) {
    const fs::path models_dir = config::load_config(app.folders()).modelsDir;
    auto resolved = resolve_decision_artifacts(files, models_dir);
    if (!resolved) return std::move(resolved).error();
    decision = std::move(*resolved);
  }

  auto capabilities = build_kind_engine(EngineContext{app, kind, port, process, files, decision});
  if (!capabilities) return std::move(capabilities).error();

  auto instance = std::make_shared<EngineInstance>();
  instance->model_name = std::move(model_name);
  instance->files = std::move(files);
  instance->process = std::move(process);
  instance->generation = std::move(generation);
  instance->gate = inference::InferenceGate::create(gate);
  if (kind == EngineKind::llama) {
    instance->calibrator = make_llama_calibrator(seed, clamp_calibrator_alpha(alpha));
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
