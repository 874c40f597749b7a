#pragma once

// The tray of the running client: its build at start-up, its menu and the
// check marks that follow the mode, whoever switched it.

#include <string_view>

#include "core/result.h"
#include "lib/app_shell.h"
#include "state/app.h"

namespace lib {

// Builds the tray icon on the UI loop (loop thread), the mode entry checked as
// concurrency_full says. A loop without a tray (headless) builds nothing.
core::Result<void> build_tray(AppShell& sh);

// The menu by entry id: "show" opens the window, "mode_idle"/"mode_full" move
// the check marks at once and switch in the background, "quit" quits (also
// while the window is visible). Any other id does nothing. Loop thread.
void on_tray_menu_event(AppShell& sh, std::string_view id);

// The pages' event sink, with the mode event also moving the tray's check
// marks (on the loop thread).
state::EventSink with_tray_listener(AppShell& sh, state::EventSink pages);

}  // namespace lib
