#pragma once

// The llama instance's capability object: chat and, for a model with a
// projector, perception through llama-server.

#include <cstdint>
#include <memory>

#include "core/http.h"
#include "engine/capabilities.h"
#include "engine/kind_engines.h"
#include "engine/process.h"

namespace state { class App; }

namespace engine {

class LlamaEngine final : public AutoregressiveEngine, public PerceptionEngine {
 public:
  LlamaEngine(state::App& app, std::uint16_t port, std::shared_ptr<EngineProcess> process);
  Pending<ChatOutcome> generate(ChatRequest request, DeltaCallback on_delta) override;
  Pending<std::string> perceive(PerceptionRequest request) override;

 private:
  state::App& app_;
  std::uint16_t port_;
  std::shared_ptr<EngineProcess> process_;
  // Tasks reuse open connections to the server instead of one each.
  std::shared_ptr<core::http::ConnectionShare> connections_;
};

// The llama row's capability objects: a model with decision artefacts answers
// decision questions only; otherwise chat, and perception when a projector
// file is listed.
core::Result<Capabilities> llama_engines(const EngineInputs& in);

}  // namespace engine
