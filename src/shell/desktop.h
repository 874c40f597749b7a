#pragma once

// The desktop window: GTK 3 + WebKitGTK showing the bridge page. Built only
// when the desktop libraries are found, into the desktop module (every
// src/shell/*_gtk.cpp), which the program carries and loads only when a
// window opens: a headless process never maps GTK or WebKit.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/ui_loop.h"

namespace shell {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view main_window_title = "Velmorastic velmorastic";
inline constexpr int main_window_width = 1100;
inline constexpr int main_window_height = 720;
inline constexpr int main_window_min_width = 960;
inline constexpr int main_window_min_height = 600;

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_available();

// True when `dri_dir` holds a GPU render node (renderD*): the window's web
// view then composites on the GPU; without one it would composite in
// software GL, which costs far more memory and CPU than it draws.
bool gpu_render_node_present(const std::filesystem::path& dri_dir = "/dev/dri");

// True when this build has the desktop window.
bool desktop_built();

// A function the desktop module exports (extern "C"), loading the module on
// the first call; null without a desktop build or when it cannot be loaded.
void* desktop_module_symbol(const char* name);

// Shows `text` in a message window titled `title` and returns once the user
// has closed it. False when there is no desktop to show it on. Call on the
// main thread, before or without the loop.
bool show_desktop_message(const std::string& title, const std::string& text);

// The GTK loop with the window "main" loading `url`, shown. Null when there
// is no desktop build or GTK cannot open the display. Call on the main thread.
std::unique_ptr<UiLoop> open_desktop(const std::string& url);

}  // namespace shell
