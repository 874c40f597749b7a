/*
 * Links the tray and the client's mode in both directions: a menu click starts a background mode
 * switch, and a mode event passing through the wrapped sink updates the check marks. Both paths go
 * through sh.tray, which may be empty, so each tests it first. The callbacks hold sh by reference,
 * so it must outlive them.
 */
#include "lib/tray_menu.h"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/log.h"
#include "lib/mode_switch.h"
#include "shell/assets.h"
#include "shell/tray.h"
#include "lib/log.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view mode_changed_event = "concurrency-mode-changed";

// The tray host reads the icon from a file: the page's logo, written beside
// the local data. Without it the icon has no image.
std::string tray_icon_file(state::App& app) {
  const auto* logo = shell::find_embedded("/logo.svg");
  if (!logo) return {};
  const fs::path file = app.folders().local / "icons" / "velmorastic.svg";
  // An identical file is left alone; a missing or differing one is written anew.
  if (auto current = core::read_file(file); current && *current == logo->data) return file.string();
  (void)core::create_dirs(file.parent_path());
  if (auto written = core::write_file_atomic(file, logo->data); !written) {
    logger()->warn("tray icon not written: {}", written.error().text);
    return {};
  }
  return file.string();
}

}  // namespace

core::Result<void> build_tray(AppShell& sh) {
  shell::TraySetup setup;
  setup.full = sh.app.state().concurrency_full.get();
  setup.icon = tray_icon_file(sh.app);
  setup.on_menu = [&sh](std::string_view id) { on_tray_menu_event(sh, id); };
  auto tray = sh.loop.build_tray(std::move(setup));
  if (!tray) return tray.error();
  sh.tray = std::move(*tray);
  // Success can still carry an empty tray, so only a real one is logged.
  if (sh.tray) logger()->info("tray built");
  return core::ok();
}

void on_tray_menu_event(AppShell& sh, std::string_view id) {
  if (id == shell::tray_show) {
    show_main_window(sh);
  } else if (id == shell::tray_mode_idle || id == shell::tray_mode_full) {
    const bool full = id == shell::tray_mode_full;
    if (sh.tray) sh.tray->set_mode_checked(full);
    sh.app.spawn(switch_concurrency_mode(sh.app, full), "tray mode switch");
  } else if (id == shell::tray_quit) {
    quit_application(sh);
  }
}

state::EventSink with_tray_listener(AppShell& sh, state::EventSink pages) {
  return [&sh, pages = std::move(pages)](std::string_view name, const nlohmann::json& payload) {
    if (pages) pages(name, payload);
    if (name != mode_changed_event) return;
    // The payload is copied as text because the posted task may run after this call's reference
    // has ended; sh.tray is tested inside the task, when it is used.
    sh.loop.post([&sh, text = payload.dump()] {
      if (sh.tray) shell::on_mode_changed_tray(*sh.tray, text);
    });
  };
}

}  // namespace lib
