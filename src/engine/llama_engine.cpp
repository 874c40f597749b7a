#include "engine/llama_engine.h"

#include "engine/llama.h"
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
  hooks.take_cancelled = std::move(request.cancel.take);
  std::string key = process_->access_key();
  co_return co_await stream_llama_perception(app_.runtime(), port_, std::move(key), std::move(request),
                                             std::move(hooks));
}

}  // namespace engine
