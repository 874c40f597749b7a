/*
 * Notes an engine failure on its instance by storing the wall-clock time, raising the failure
 * counter and logging the new count.
 */
#include "task/seams.h"

#include <chrono>

#include "core/log.h"

namespace task {

void record_engine_failure(state::App&, const engine::InstancePtr& instance) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  instance->last_failure_ms.store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  // fetch_add returns the value before the addition, hence the extra 1.
  const auto consecutive = instance->consecutive_failures.fetch_add(1) + 1;
  core::logger("app_lib::task")->warn("engine failure counted: model={} consecutive={}", instance->model_name, consecutive);
}

}  // namespace task
