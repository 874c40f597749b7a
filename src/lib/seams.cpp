/*
 * Both hooks only write a debug line and return; the first dereferences instance, so it must not
 * be null.
 */
#include "lib/seams.h"

#include "core/log.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

void start_instance_watchdog(state::App&, engine::InstancePtr instance) {
  logger()->debug("watchdog not part of this build: model={}", instance->model_name);
}

void start_external_load_monitor(state::App&) { logger()->debug("external-load monitor not part of this build"); }

}  // namespace lib
