/*
 * Caches the machine id in the App's state, computing it outside the slot's lock.
 */
#include "state/machine_id.h"

#include "platform/machine_id.h"
#include "state/app.h"

namespace state {

std::string get_machine_id(App& app) {
  auto& slot = app.state().machine_id;
  if (auto cached = slot.get()) return *cached;
  const std::string id = platform::compute_machine_id(platform::default_machine_id_sources(app.folders()));
  return slot.with([&](std::optional<std::string>& value) {
    // Two first calls may both compute; the first value stored is returned to both.
    if (!value) value = id;
    return *value;
  });
}

}  // namespace state
