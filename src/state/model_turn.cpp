/*
 * Keeps one async lock per model name and awaits it outside the map's lock, so waiting for one
 * model does not block finding another's.
 */
#include "state/model_turn.h"

#include <map>

#include "state/app.h"

namespace state {

namespace {

std::shared_ptr<core::AsyncMutex> turn_lock_of(App& app, const std::string& model) {
  return app.state().model_turns.with([&](std::map<std::string, std::shared_ptr<core::AsyncMutex>>& turns) {
    auto& lock = turns[model];
    if (!lock) lock = std::make_shared<core::AsyncMutex>();
    return lock;
  });
}

}  // namespace

core::Task<ModelTurn> take_model_turn(App& app, std::string model) {
  auto lock = turn_lock_of(app, model);
  auto guard = co_await lock->lock();
  // Moving the shared pointer leaves the mutex in place, so the guard stays valid.
  co_return ModelTurn{std::move(lock), std::move(guard), std::move(model)};
}

}  // namespace state
