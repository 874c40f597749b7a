#include "lib/run.h"

#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/timing.h"
#include "lib/app_shell.h"
#include "lib/command_router.h"
#include "lib/command_table.h"
#include "lib/setup.h"
#include "lib/tray_menu.h"
#include "model/download.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/bridge_token.h"
#include "shell/deep_link.h"
#include "shell/desktop.h"
#include "shell/quit_signals.h"
#include "shell/single_instance.h"
#include "shell/ui_loop.h"
#include "shell/updater.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

// Set in the environment of a restart in place (app_relaunch, the
// self-update), read and removed by the new process.
constexpr const char* relaunch_marker = "VELMORASTIC_RELAUNCHED";
// How long a restart in place waits for its fixed port to come free.
constexpr auto relaunch_port_patience = std::chrono::seconds(20);

bool take_relaunch_marker() {
  const bool relaunched = std::getenv(relaunch_marker) != nullptr;
  ::unsetenv(relaunch_marker);
  return relaunched;
}

// Every page connection and transfer holds a descriptor; the soft limit
// (often 1,024) is raised to what the system allows this process.
struct OpenFileLimit {
  rlim_t before = 0;
  rlim_t after = 0;
};
OpenFileLimit raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  OpenFileLimit result{limit.rlim_cur, limit.rlim_cur};
  // An unlimited hard limit still stops at the kernel's per-process cap.
  for (rlim_t want : {limit.rlim_max, std::min<rlim_t>(limit.rlim_max, 1 << 20)}) {
    if (want <= limit.rlim_cur) break;
    rlimit raised{want, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      result.after = want;
      break;
    }
  }
  return result;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Outcome of the single-instance check: the running instance's claim, or an
// exit code when this start handed over (or could not).
struct InstanceOutcome {
  std::unique_ptr<shell::SingleInstance> instance;
  std::optional<int> exit_code;
};

// Only a fixed port lets an open page find the client again after a restart,
// so only then is the token kept.
std::optional<fs::path> kept_token_file(const platform::Folders& folders, std::optional<std::uint16_t> ui_port) {
  if (!ui_port || *ui_port == 0) return std::nullopt;
  auto address = shell::instance_address(folders.roaming);
  if (!address) return std::nullopt;
  return shell::bridge_token_file(address->socket, *ui_port);
}

// One line for the terminal of a start that handed over; headless, with the
// page's address, as the first start prints it.
void tell_handed_over(const shell::HandedOver& handed, bool headless) {
  if (headless && handed.page_url) {
    std::printf("velmorastic is already running; its page: %s\n", handed.page_url->c_str());
  } else {
    std::printf("velmorastic is already running; the command line went to it\n");
  }
  std::fflush(stdout);
}

InstanceOutcome claim_or_hand_over(const platform::Folders& folders, const std::vector<std::string>& argv,
                                   bool headless) {
  auto address = shell::instance_address(folders.roaming);
  if (!address) {
    std::fprintf(stderr, "single instance unavailable (%s); continuing\n", address.error().text.c_str());
    return {};
  }
  auto claimed = shell::SingleInstance::claim(*address);
  if (!claimed) {
    std::fprintf(stderr, "single instance unavailable (%s); continuing\n", claimed.error().text.c_str());
    return {};
  }
  if (*claimed) return {std::move(*claimed), std::nullopt};
  auto sent = shell::hand_over(*address, {argv, working_folder(), headless});
  if (!sent) {
    std::fprintf(stderr, "velmorastic is already running but did not take the start: %s\n",
                 sent.error().text.c_str());
    return {nullptr, 1};
  }
  tell_handed_over(*sent, headless);
  return {nullptr, 0};
}

ShellSteps shell_steps(AppShell& sh) {
  state::App& app = sh.app;
  shell::UiLoop& loop = sh.loop;
  ShellSteps steps;
  steps.register_deep_link_scheme = [&app] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const fs::path applications = app.folders().local.parent_path() / "applications";
    if (auto r = shell::register_scheme(applications, exe); !r) {
      logger()->warn("deep-link scheme registration failed: {}", r.error().text);
    }
  };
  steps.build_tray = [&sh] { return build_tray(sh); };
  steps.attach_main_window = [&loop] {
    if (auto* window = loop.main_window()) window->hide_on_close();
  };
  return steps;
}

fs::path running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}

std::string port_taken_text(std::uint16_t port) {
  return fmt::format("客户端无法启动：界面端口 127.0.0.1:{} 已被其他程序占用。请关闭占用该端口的程序后重新启动客户端。", port);
}

// A restart in place on a fixed port waits a while for the port: whatever
// took it in between may let go again. Any other start fails at once.
core::Result<std::unique_ptr<shell::Bridge>, shell::ListenFailure> listen_for_pages(std::uint16_t port,
                                                                                   const std::string& token,
                                                                                   bool relaunched) {
  const auto patience = core::scaled(relaunch_port_patience);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool told = false;
  for (;;) {
    auto bridge = shell::Bridge::listen(port, token);
    if (bridge || !bridge.error().port_taken || !relaunched || port == 0 ||
        std::chrono::steady_clock::now() >= deadline) {
      return bridge;
    }
    if (!told) {
      std::fprintf(stderr, "127.0.0.1:%u is taken; waiting up to %lld ms for it to come free\n", unsigned{port},
                   static_cast<long long>(patience.count()));
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Says why the client does not start on every channel the owner may look
// at: the error output, the application log and, with a display, a message
// window.
void report_listen_failure(const state::App& app, const shell::ListenFailure& failure, std::uint16_t port,
                           bool desktop_wanted) {
  std::fprintf(stderr, "error while running application: %s\n", failure.text.c_str());
  const std::string plain = failure.port_taken ? port_taken_text(port) : "客户端无法启动：" + failure.text;
  std::fprintf(stderr, "%s\n", plain.c_str());
  if (open_app_log(app)) {
    logger()->error("{} ({})", plain, failure.text);
    core::flush_logs();
  }
  if (desktop_wanted) (void)shell::show_desktop_message("Velmorastic", plain);
}

// Replaces this process with the (possibly updated) executable and the same
// arguments; returns only when that fails.
int relaunch(const fs::path& executable, const std::vector<std::string>& args) {
  if (executable.empty()) {
    std::fprintf(stderr, "cannot restart: the program's path is unknown\n");
    return 1;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Nothing of this run is handed to the next one but the standard streams.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
  ::setenv(relaunch_marker, "1", 1);
  ::execv(executable.c_str(), argv.data());
  std::fprintf(stderr, "cannot restart %s: %s\n", executable.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace

std::string usage_text() {
  return "usage: velmorastic [options] [velmorastic:LINK]\n"
         "  --headless     no window: serve the page on 127.0.0.1 and print its address\n"
         "  --ui-port N    serve the page on port N (default: a free port)\n"
         "  --show         bring the running client's window back (a second start)\n"
         "  --version      print the version and exit\n"
         "  -h, --help     print this help and exit\n"
         "A velmorastic: link, alone, goes to the page of the running client.\n";
}

std::optional<RunOptions> parse_run_options(const std::vector<std::string>& argv, std::string& error) {
  RunOptions options;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--help" || a == "-h") {
      options.help = true;
    } else if (a == "--version") {
      options.version = true;
    } else if (a == "--headless") {
      options.headless = true;
    } else if (a == "--show") {
      options.show = true;
    } else if (a == "--ui-port" || a.starts_with("--ui-port=")) {
      std::string_view value;
      if (a == "--ui-port") {
        if (i + 1 >= argv.size()) {
          error = "--ui-port needs a port number";
          return std::nullopt;
        }
        value = argv[++i];
      } else {
        value = std::string_view(a).substr(std::string_view("--ui-port=").size());
      }
      options.ui_port = parse_port(value);
      if (!options.ui_port) {
        error = "invalid --ui-port value: " + std::string(value);
        return std::nullopt;
      }
    } else if (a.starts_with("-")) {
      error = "unknown option: " + a + " (velmorastic --help lists the options)";
      return std::nullopt;
    }
  }
  return options;
}

int run(int argc, char** argv) {
  // Before any thread starts, so every thread inherits the mask (and no
  // thread reads the environment while it changes).
  shell::block_quit_signals();
  const bool relaunched = take_relaunch_marker();
  const OpenFileLimit open_files = raise_open_file_limit();
  const std::vector<std::string> args(argv, argv + argc);
  std::string error;
  const auto options = parse_run_options(args, error);
  if (!options) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("velmorastic %s\n", std::string(state::client_version).c_str());
    return 0;
  }
  auto folders = platform::Folders::from_environment();
  if (!folders) {
    std::fprintf(stderr, "cannot determine the application data folders (no home folder)\n");
    return 1;
  }
  const bool desktop_wanted = !options->headless && shell::desktop_built() && shell::display_available();
  auto outcome = claim_or_hand_over(*folders, args, !desktop_wanted);
  if (outcome.exit_code) return *outcome.exit_code;

  // Taken before an update can replace the file (the link then reads "(deleted)").
  const fs::path executable = running_executable();

  core::Runtime runtime;
  state::App app(runtime, state::Settings::from_environment(), *folders);
  shell::DeepLinks deep_links;
  if (auto url = shell::deep_link_from_args(args)) deep_links.set_current(*url);
  shell::Updater updater(app, executable);

  CommandRouter router(app);
  register_commands(router);

  auto token = shell::bridge_token(kept_token_file(*folders, options->ui_port));
  if (!token) {
    std::fprintf(stderr, "error while running application: %s\n", token.error().text.c_str());
    return 1;
  }
  const std::uint16_t ui_port = options->ui_port.value_or(0);
  auto bridge = listen_for_pages(ui_port, *token, relaunched);
  if (!bridge) {
    report_listen_failure(app, bridge.error(), ui_port, desktop_wanted);
    return 1;
  }

  std::unique_ptr<shell::UiLoop> loop;
  if (desktop_wanted) loop = shell::open_desktop((*bridge)->page_url());
  const bool headless = !loop;
  if (headless) loop = std::make_unique<shell::HeadlessLoop>();
  AppShell sh{app, *loop, deep_links};
  register_shell_facilities(router, sh, updater);

  if (auto r = setup_app(app, shell_steps(sh)); !r) {
    std::fprintf(stderr, "error while running application: %s\n", r.error().text.c_str());
    return 1;
  }
  updater.remove_interrupted_packages();

  if (open_files.after != open_files.before) {
    logger()->info("open-file limit raised from {} to {}", open_files.before, open_files.after);
  }
  app.set_event_sink(with_tray_listener(sh, (*bridge)->broadcaster()));
  (*bridge)->start([&router](std::string_view name, const nlohmann::json& a, shell::AnswerFn answer) {
    return router.dispatch(name, a, Responder(std::move(answer)));
  });
  if (outcome.instance) {
    outcome.instance->serve([&sh](shell::SecondStart start) { on_second_start(sh, start); },
                            (*bridge)->page_url());
  }
  auto signals = shell::QuitSignals::watch([&sh](int) { quit_application(sh); });
  if (!signals) logger()->warn("quit signals not watched: {}", signals.error().text);

  if (headless) {
    std::printf("UI: %s\n", (*bridge)->page_url().c_str());
    std::fflush(stdout);
  }
  logger()->info(headless ? "running headless" : "running with the main window");
  loop->run();

  logger()->info("exiting");
  sh.loop_ended.store(true);
  engine::kill_all_engines_at_exit(app);
  outcome.instance.reset();
  app.set_event_sink(nullptr);
  (*bridge)->stop();
  model::abandon_downloads(app.state());  // the blocking pool waits for its transfers
  runtime.abandon_transfers();            // package downloads, task media, platform requests
  // A load or restart still on its way is torn down here, while the App
  // whose locks its frame holds still lives: released after it, a lock
  // would be freed memory and its release could block for ever.
  runtime.shut_down();
  // Watched until here: a quit during the teardown still ends the process at once.
  if (signals) signals->reset();
  core::flush_logs();
  if (sh.relaunch_requested) return relaunch(executable, args);
  return 0;
}

}  // namespace lib
