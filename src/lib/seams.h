#pragma once

// Placeholders of this build in the model load: the watchdog of a resident
// instance and the external-load monitor are not built yet; each only notes
// that it was reached.

#include "engine/instance.h"

namespace state { class App; }

namespace lib {

// Spawns the health watchdog of a freshly registered resident instance.
void start_instance_watchdog(state::App& app, engine::InstancePtr instance);

// Starts the external-load monitor and keeps its handle in external_load_task.
void start_external_load_monitor(state::App& app);

}  // namespace lib
