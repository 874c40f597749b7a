#pragma once

// The running application's shell handlers: second starts, the quit path and
// exit requests. Window and loop calls happen on the UI loop thread.

#include <atomic>
#include <functional>
#include <memory>

#include "shell/deep_link.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/ui_loop.h"

namespace state { class App; }
namespace shell { class Updater; }

namespace lib {

class CommandRouter;

struct AppShell {
  state::App& app;
  shell::UiLoop& loop;
  shell::DeepLinks& deep_links;
  // The tray icon once built (none when headless); loop thread.
  std::unique_ptr<shell::Tray> tray{};
  // Set on the loop thread when the loop ends for a restart.
  bool relaunch_requested = false;
  // Set by the first quit request; a second one ends the process at once.
  std::atomic<bool> quit_requested{false};
  // Set once the loop has ended: the teardown runs, and a quit ends the process.
  std::atomic<bool> loop_ended{false};
  // How a second quit ends the process when set (tests); else the engines
  // are killed, the log flushed and the process ends.
  std::function<void()> end_process_now{};
};

// A second start: when its command line is the program and one deep link,
// that link becomes current and goes to the page as "deep-link://new-url"
// with the list of URLs; "--show" brings the main window back. Nothing else
// happens. Any thread.
void on_second_start(AppShell& shell, const shell::SecondStart& start);

// Shows and focuses the main window when there is one. Any thread.
void show_main_window(AppShell& shell);

// The quit path of the tray's quit item, SIGINT and SIGTERM: emits
// "app-quit", then ends the loop, also while the window is visible. Without
// a registered node that is 300 ms later; with one, once the node is
// offline (stop_node_for_exit), and 10 s later at the latest. A second
// request (or one during the teardown) kills the engines and ends the
// process at once, whatever still runs. The loop runs on meanwhile. Any thread.
void quit_application(AppShell& shell);

// Ends the loop (also while the window is visible) so that the program starts
// again once it has shut down. Any thread.
void request_relaunch(AppShell& sh);

// Shell facilities the page may call besides the commands:
//   deep_link_get_current       → the current deep link's URLs, or null
//   opener_open_url {url}       → {opened}; an http(s) URL in the system
//                                 browser, or opened false without a window
//                                 (the page opens it itself)
//   opener_opens_in_page        → true without a window: the page opens URLs
//                                 itself, so it may also open a code's URL
//   open_log_dir                → {opened, path}; the log folder in the file
//                                 manager, or only its path without a window
//   updater_check               → null or {version, currentVersion, date, body}
//   updater_install {version}   → null once the checked release is verified
//                                 and installed ("updater-progress" events)
//   app_relaunch                → null, then the program restarts
//   dialog_choose_folder {title} → the chosen folder, or null when cancelled;
//                                 fails without a window (headless)
void register_shell_facilities(CommandRouter& router, AppShell& sh, shell::Updater& updater);

}  // namespace lib
