#pragma once

// The setup hook: everything start-up does before the event loop runs.

#include <functional>

#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace lib {

// The desktop shell's own steps of the setup hook; an empty hook is skipped
// (a headless build has no tray or window).
struct ShellSteps {
  std::function<core::Result<void>()> register_updater;     // step 1
  std::function<void()> register_deep_link_scheme;           // step 5, errors ignored
  std::function<core::Result<void>()> build_tray;           // step 14
  std::function<void()> attach_main_window;                  // step 15
};

// Opens the application log (steps 2 and 3); also used to record why a
// start failed before the setup hook ran.
core::Result<void> open_app_log(const state::App& app);

// Runs the setup hook in order; an error fails the application build.
core::Result<void> setup_app(state::App& app, const ShellSteps& shell = {});

// Waits for the GPU record and logs it (background task of step 12).
core::Task<void> log_startup_gpu(state::App& app);

}  // namespace lib
