#include "lib/app_shell.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "engine/engine.h"
#include "lib/command_router.h"
#include "lib/node_commands.h"
#include "platform/opener.h"
#include "shell/log_folder.h"
#include "shell/updater.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

namespace {
constexpr auto quit_grace = std::chrono::milliseconds(300);
// Past the exit's own bounds (drain, results, flush), in case one hangs.
constexpr auto quit_limit = std::chrono::seconds(10);

core::Task<void> quit_once_offline(AppShell& sh) {
  co_await stop_node_for_exit(sh.app);
  sh.loop.quit();
}
}  // namespace

void on_second_start(AppShell& sh, const shell::SecondStart& start) {
  if (auto url = shell::deep_link_from_args(start.argv)) {
    sh.deep_links.set_current(*url);
    sh.app.emit(shell::deep_link_event, nlohmann::json::array({*url}));
  }
  if (start.argv.size() > 1 && std::find(start.argv.begin() + 1, start.argv.end(), "--show") != start.argv.end()) {
    show_main_window(sh);
  }
}

void show_main_window(AppShell& sh) {
  sh.loop.post([&sh] {
    if (auto* window = sh.loop.main_window()) window->show();
  });
}

// Whatever still runs (a drain, a transfer, the teardown): the engines are
// killed and the process ends here.
[[noreturn]] void exit_now(AppShell& sh) {
  engine::kill_all_engines_at_exit(sh.app);
  core::flush_logs();
  std::_Exit(0);
}

void quit_application(AppShell& sh) {
  if (sh.quit_requested.exchange(true) || sh.loop_ended.load()) {
    logger()->info("quit requested again: exiting now");
    sh.loop.quit();
    if (!sh.end_process_now) exit_now(sh);
    sh.end_process_now();
    return;
  }
  logger()->info("quit requested");
  sh.app.emit("app-quit", nullptr);
  if (!sh.app.state().node_id.get().has_value()) {
    // The page answers "app-quit" by stopping the node; give it that moment.
    sh.loop.post_after(quit_grace, [&sh] { sh.loop.quit(); });
    return;
  }
  // Sharing: the platform hears the deregister and a result for every task
  // it gave before the engines go.
  sh.app.spawn(quit_once_offline(sh), "quit: node offline");
  sh.loop.post_after(quit_limit, [&sh] { sh.loop.quit(); });
}

void request_relaunch(AppShell& sh) {
  sh.loop.post([&sh] {
    logger()->info("restarting");
    sh.relaunch_requested = true;
    sh.loop.quit();
  });
}

namespace {

constexpr std::string_view no_window_text = "当前没有客户端窗口，无法打开目录选择框";

// Runs the chooser on the loop thread and waits for the user there; a loop
// that ends first drops the work, which breaks the promise.
core::Result<nlohmann::json> choose_folder_on_loop(AppShell& sh, const std::string& title) {
  auto answer = std::make_shared<std::promise<core::Result<nlohmann::json>>>();
  auto chosen = answer->get_future();
  sh.loop.post([&sh, answer, title] {
    auto* window = sh.loop.main_window();
    if (!window) {
      answer->set_value(core::Error{std::string(no_window_text)});
      return;
    }
    const std::string path = window->choose_folder(title);
    answer->set_value(path.empty() ? nlohmann::json(nullptr) : nlohmann::json(path));
  });
  answer.reset();
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return core::Error{std::string(no_window_text)};
  }
}

}  // namespace

void register_shell_facilities(CommandRouter& router, AppShell& sh, shell::Updater& updater) {
  router.add_sync("deep_link_get_current", [&sh](state::App&) { return sh.deep_links.current(); });
  // URLs only: the page has no business opening local paths. Headless the
  // page opens them itself, in the browser it runs in.
  router.add_sync(
      "opener_open_url",
      [&sh](state::App&, const std::string& url) -> core::Result<nlohmann::json> {
        auto opened = platform::open_on_desktop(url, {}, sh.loop.has_window());
        if (!opened) return opened.error();
        return nlohmann::json{{"opened", *opened}};
      },
      arg::string("url"));
  // Whether the page opens URLs itself: a code to scan also gets a tab then.
  router.add_sync("opener_opens_in_page", [&sh](state::App&) { return !sh.loop.has_window(); });
  router.add_sync("open_log_dir", [&sh](state::App& app) { return shell::open_log_dir(app, sh.loop.has_window()); });
  router.add_async("updater_check", [&updater](state::App&) { return updater.check(); });
  router.add_async(
      "updater_install", [&updater](state::App&, std::string version) { return updater.install(std::move(version)); },
      arg::string("version"));
  router.add_async(
      "dialog_choose_folder",
      [&sh](state::App& app, std::string title) -> core::Task<core::Result<nlohmann::json>> {
        auto job = [&sh, title = std::move(title)] { return choose_folder_on_loop(sh, title); };
        co_return co_await app.runtime().spawn_blocking(std::move(job));
      },
      arg::string("title"));
  router.add_sync("app_relaunch", [&sh](state::App&) { request_relaunch(sh); });
}

}  // namespace lib
