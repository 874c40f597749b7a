#include "engine/orphan_sweep.h"

#include "state/app.h"

namespace engine {

core::Task<void> sweep_orphan_engines(state::App& app) {
  (void)app;
  co_return;
}

}  // namespace engine
