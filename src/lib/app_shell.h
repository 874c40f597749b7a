#pragma once

// The running application's shell handlers: second starts, the quit path and
// exit requests. Window and loop calls happen on the UI loop thread.

#include "shell/deep_link.h"
#include "shell/single_instance.h"
#include "shell/ui_loop.h"

namespace state { class App; }

namespace lib {

class CommandRouter;

struct AppShell {
  state::App& app;
  shell::UiLoop& loop;
  shell::DeepLinks& deep_links;
};

// A second start: when its command line is the program and one deep link,
// that link becomes current and goes to the page as "deep-link://new-url"
// with the list of URLs; "--show" brings the main window back. Nothing else
// happens. Any thread.
void on_second_start(AppShell& shell, const shell::SecondStart& start);

// Shows and focuses the main window when there is one. Any thread.
void show_main_window(AppShell& shell);

// The exit request of the run loop: while the main window is visible it is
// refused and the window hidden, else the loop ends. Loop thread.
void on_exit_requested(AppShell& shell);

// The quit path of the tray's quit item: emits "app-quit", sleeps 300 ms on
// the calling (loop) thread, then requests the exit. With `forced` (SIGINT,
// SIGTERM) the loop ends even while the window is visible.
void quit_application(AppShell& shell, bool forced);

// Shell facilities the page may call besides the commands:
// deep_link_get_current → the current deep link's URLs, or null.
void register_shell_facilities(CommandRouter& router, shell::DeepLinks& deep_links);

}  // namespace lib
