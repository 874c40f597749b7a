#pragma once

// Starting helper programs (xdg-open, xdg-mime) without a shell.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

// Starts argv[0] (looked up on PATH) with exactly these arguments. Standard
// input and output go to /dev/null, the signal mask and dispositions are
// reset, no descriptor of ours leaks (all are close-on-exec). The child is
// reaped in the background; the caller does not wait for it.
core::Result<void> launch_detached(const std::vector<std::string>& argv);

// True when the program is an executable file on PATH.
bool on_path(std::string_view program);

}  // namespace platform
