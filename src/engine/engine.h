#pragma once

// The engine module as other modules use it: kinds, instances and their
// registry, capability interfaces, engine processes, port reclaim and the
// start-up sweep.

#include "engine/breaker.h"        // IWYU pragma: export
#include "engine/capabilities.h"   // IWYU pragma: export
#include "engine/health_clock.h"   // IWYU pragma: export
#include "engine/instance.h"       // IWYU pragma: export
#include "engine/job_object.h"     // IWYU pragma: export
#include "engine/kind.h"           // IWYU pragma: export
#include "engine/orphan_sweep.h"   // IWYU pragma: export
#include "engine/port_reclaim.h"   // IWYU pragma: export
#include "engine/process.h"        // IWYU pragma: export
#include "engine/registry.h"       // IWYU pragma: export
#include "inference/gate.h"        // IWYU pragma: export
