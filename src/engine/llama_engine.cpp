/*
 * Connects the capability interfaces to the llama-server request functions. llama_engines looks at
 * an instance's files and fills either the decision slot or the chat slot, adding perception when
 * a projector is listed. Chat and perception then share one LlamaEngine. For each request that
 * object gathers a liveness check, the request's cancellation and the process's access key, and
 * hands them to the streaming function that does the work.
 */
#include "engine/llama_engine.h"

#include "config/config.h"
#include "engine/llama.h"
#include "engine/llama_decision.h"
#include "state/app.h"

namespace engine {

namespace {

// Whether the slot still holds a child that has not exited; waits for a
// start or stop that holds the slot.
core::Task<bool> child_alive(std::shared_ptr<EngineProcess> process) {
  auto slot = co_await process->lock();
  co_return slot->child.has_value() && !slot->child->has_exited();
}

}  // namespace

LlamaEngine::LlamaEngine(state::App& app, std::uint16_t port, std::shared_ptr<EngineProcess> process)
    : app_(app), port_(port), process_(std::move(process)),
      connections_(std::make_shared<core::http::ConnectionShare>()) {}

Pending<ChatOutcome> LlamaEngine::generate(ChatRequest request, DeltaCallback on_delta) {
  LlamaChatHooks hooks;
  // Captures the shared pointer by value, so the check does not depend on this LlamaEngine while
  // the stream runs.
  hooks.child_alive = [process = process_]() { return child_alive(process); };
  hooks.take_cancelled = std::move(request.cancel.take);
  hooks.connections = connections_;
  hooks.brake = std::move(request.brake);
  // Named: g++ 12 destroys a non-trivial temporary inside co_await twice.
  std::string key = process_->access_key();
  co_return co_await stream_llama_chat(app_.runtime(), port_, std::move(key), request.body, request.timeout_secs,
                                       std::move(on_delta), std::move(hooks));
}

Pending<std::string> LlamaEngine::perceive(PerceptionRequest request) {
  LlamaChatHooks hooks;
  hooks.child_alive = [process = process_]() { return child_alive(process); };
  // Has to happen before the request itself is moved into the call below. Unlike generate, this
  // path sets no shared connections and no brake.
  hooks.take_cancelled = std::move(request.cancel.take);
  std::string key = process_->access_key();
  co_return co_await stream_llama_perception(app_.runtime(), port_, std::move(key), std::move(request),
                                             std::move(hooks));
}

core::Result<Capabilities> llama_engines(const EngineInputs& in) {
  const auto models_dir = config::load_config(in.app.folders()).modelsDir;
  auto decision = resolve_decision_artifacts(in.files, models_dir);
  if (!decision) return std::move(decision).error();
  Capabilities c;
  // monostate stands for a model without decision artefacts, the ordinary chat case.
  if (std::holds_alternative<std::monostate>(*decision)) {
    auto llama = std::make_shared<LlamaEngine>(in.app, in.port, in.process);
    // Only a model launched with a projector reads images or audio.
    if (find_file_by_role(in.files, "projector")) c.perception = llama;
    // The perception slot must be filled before this move, which leaves llama empty.
    c.autoregressive = std::move(llama);
    return c;
  }
  auto engine = build_llama_decision_engine(in.app, in.port, in.process, *decision);
  if (!engine) return std::move(engine).error();
  c.decision = std::move(*engine);
  return c;
}

}  // namespace engine
