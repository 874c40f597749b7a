// The tray icon of desktop builds: a status-notifier item (ayatana app
// indicator) whose menu the tray host draws.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "shell/tray.h"

namespace shell {

namespace {

auto tray_logger() { return core::logger("app_lib::tray"); }

constexpr const char* indicator_id = "velmorastic";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

class GtkTray final : public Tray {
 public:
  GtkTray(TrayMenuHandler on_menu, std::string icon) : on_menu_(std::move(on_menu)), icon_(std::move(icon)) {}

  ~GtkTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (indicator_) g_object_unref(indicator_);
    if (menu_) gtk_widget_destroy(menu_);
  }

  core::Result<void> build(bool full) {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& entry : tray_menu) {
      GtkWidget* item = make_item(entry);
      if (!item) return core::Error{"tray: cannot create the menu entry " + std::string(entry.id)};
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    set_mode_checked(full);
    gtk_widget_show_all(menu_);

    indicator_ = app_indicator_new(indicator_id, icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return core::Error{"tray: cannot create the status notifier item"};
    app_indicator_set_title(indicator_, std::string(tray_tooltip).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // A status-notifier item has no plain left click: the host's activation
    // (middle click) opens the window, as the menu's first entry does.
    if (show_) app_indicator_set_secondary_activate_target(indicator_, show_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, host_appeared,
                              host_vanished, this, nullptr);
    return core::ok();
  }

  void set_mode_checked(bool full) override {
    quiet_ = true;  // setting a check state activates the item
    if (idle_) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(idle_), !full);
    if (full_) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(full_), full);
    quiet_ = false;
  }

 private:
  struct Hook {
    GtkTray* tray;
    std::string_view id;
  };

  GtkWidget* make_item(const TrayEntry& entry) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case TrayEntryKind::separator:
        return gtk_separator_menu_item_new();
      case TrayEntryKind::item:
        item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
        break;
      case TrayEntryKind::check_item:
        item = gtk_check_menu_item_new_with_label(std::string(entry.text).c_str());
        break;
    }
    if (!item) return nullptr;
    if (entry.id == tray_show) show_ = item;
    if (entry.id == tray_mode_idle) idle_ = item;
    if (entry.id == tray_mode_full) full_ = item;
    hooks_.push_back(std::make_unique<Hook>(Hook{this, entry.id}));
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), hooks_.back().get());
    return item;
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* hook = static_cast<Hook*>(data);
    if (hook->tray->quiet_ || !hook->tray->on_menu_) return;
    hook->tray->on_menu_(hook->id);
  }

  static void host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    if (tray->host_missing_logged_ && !tray->host_found_logged_) {
      tray->host_found_logged_ = true;
      tray_logger()->info("tray host found; the tray icon is shown");
    }
  }

  static void host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    if (tray->host_missing_logged_) return;
    tray->host_missing_logged_ = true;
    tray_logger()->warn("no tray host on this desktop; the client runs on without a tray icon");
  }

  TrayMenuHandler on_menu_;
  std::string icon_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_ = nullptr;
  GtkWidget* idle_ = nullptr;
  GtkWidget* full_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::unique_ptr<Hook>> hooks_;
  guint watch_ = 0;
  bool quiet_ = false;
  bool host_missing_logged_ = false;
  bool host_found_logged_ = false;
};

}  // namespace

core::Result<std::unique_ptr<Tray>> build_gtk_tray(TraySetup setup) {
  auto tray = std::make_unique<GtkTray>(std::move(setup.on_menu), std::move(setup.icon));
  if (auto built = tray->build(setup.full); !built) return built.error();
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace shell
