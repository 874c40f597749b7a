#pragma once

// The tray icon and its menu. The menu and the reading of mode events need no
// desktop library; the icon itself lives in tray_gtk.cpp (desktop builds).

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace shell {

inline constexpr std::string_view tray_tooltip = "Velmorastic velmorastic";

enum class TrayEntryKind { item, check_item, separator };

struct TrayEntry {
  std::string_view id;  // what the menu handler matches; empty for a separator
  TrayEntryKind kind;
  std::string_view text;
};

inline constexpr std::string_view tray_show = "show";
inline constexpr std::string_view tray_mode_idle = "mode_idle";
inline constexpr std::string_view tray_mode_full = "mode_full";
inline constexpr std::string_view tray_quit = "quit";

// Top to bottom.
inline constexpr std::array<TrayEntry, 6> tray_menu{{
    {tray_show, TrayEntryKind::item, "打开Velmorastic"},
    {{}, TrayEntryKind::separator, {}},
    {tray_mode_idle, TrayEntryKind::check_item, "无感挂机（默认）"},
    {tray_mode_full, TrayEntryKind::check_item, "全力挂机"},
    {{}, TrayEntryKind::separator, {}},
    {tray_quit, TrayEntryKind::item, "退出Velmorastic"},
}};

// Called on the UI loop thread with the id of the chosen entry.
using TrayMenuHandler = std::function<void(std::string_view id)>;

struct TraySetup {
  bool full = false;  // which mode entry starts checked
  std::string icon;   // an image file's path or a theme icon name; empty for none
  TrayMenuHandler on_menu;
};

// A built tray icon; its calls belong on the UI loop thread.
class Tray {
 public:
  virtual ~Tray() = default;
  // Checks "mode_full" (full) or "mode_idle" and unchecks the other, without
  // running the menu handler.
  virtual void set_mode_checked(bool full) = 0;
};

// The mode a "concurrency-mode-changed" payload names (true for full);
// nothing for any other text, key or type.
std::optional<bool> mode_from_payload(std::string_view payload);

// Moves the check marks to the mode the payload names; any other payload
// changes nothing. UI loop thread.
void on_mode_changed_tray(Tray& tray, std::string_view payload);

// The status-notifier icon with the menu. Defined by desktop builds only and
// reached through their UI loop; a missing tray host is logged once and never
// an error. Call on the GTK thread.
core::Result<std::unique_ptr<Tray>> build_gtk_tray(TraySetup setup);

}  // namespace shell
