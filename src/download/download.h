#pragma once

// The engine-package module as other modules use it: the engine root and the
// kind locks, the package records, the install, upgrade, update check,
// statuses and removal commands.

#include "download/install.h"     // IWYU pragma: export
#include "download/packages.h"    // IWYU pragma: export
#include "download/statuses.h"    // IWYU pragma: export
#include "download/upgrade.h"     // IWYU pragma: export
