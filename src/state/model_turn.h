#pragma once

// A model's turn: the operations on one model's life take it first and run
// one after the other; different models do not wait for each other. What
// takes it, and in which order, is told in node/model_life.h.

#include <memory>
#include <string>

#include "core/async_mutex.h"
#include "core/runtime.h"

namespace state {

class App;

// Held for as long as it lives. Moving it hands the turn on.
class ModelTurn {
 public:
  ModelTurn(ModelTurn&&) noexcept = default;
  ModelTurn& operator=(ModelTurn&&) noexcept = default;
  ModelTurn(const ModelTurn&) = delete;
  ModelTurn& operator=(const ModelTurn&) = delete;
  ~ModelTurn() = default;

  const std::string& model() const { return model_; }

 private:
  friend core::Task<ModelTurn> take_model_turn(App& app, std::string model);
  ModelTurn(std::shared_ptr<core::AsyncMutex> lock, core::AsyncMutex::Guard guard, std::string model)
      : lock_(std::move(lock)), guard_(std::move(guard)), model_(std::move(model)) {}

  std::shared_ptr<core::AsyncMutex> lock_;  // declared first: it outlives the guard
  core::AsyncMutex::Guard guard_;
  std::string model_;
};

// Waits for the model's turn, in arrival order. Throws operation_aborted
// when the waiting task is cancelled.
core::Task<ModelTurn> take_model_turn(App& app, std::string model);

}  // namespace state
