// The tray icon of desktop builds: a status-notifier item (ayatana app
// indicator) whose menu the tray host draws.
//
// The indicator registers with the watcher once, when the watcher's bus name
// appears. A watcher that takes its name before it serves its object (the
// status-notifier-watcher program does) refuses that one call, and the
// indicator never asks again. So once a watcher is on the bus, an item it has
// not taken registers again, with growing pauses, until it is taken.
//
// The indicator asks for the session bus asynchronously and can otherwise
// reach for the watcher before it has the connection; that indicator stays
// off the bus for good. The tray opens the connection first, so the
// indicator's request is answered at once.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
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
constexpr guint first_retry_ms = 1000;
constexpr guint longest_retry_ms = 8000;
constexpr int retry_limit = 10;  // about a minute of pauses in all

class GtkTray final : public Tray {
 public:
  GtkTray(TrayMenuHandler on_menu, std::string icon) : on_menu_(std::move(on_menu)), icon_(std::move(icon)) {}

  ~GtkTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    stop_retrying();
    if (indicator_) {
      // The indicator lives on while one of its bus calls is pending; its
      // signals must not reach a tray that is gone by then.
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    if (menu_) gtk_widget_destroy(menu_);
    if (bus_) g_object_unref(bus_);
  }

  core::Result<void> build(bool full) {
    // Without a session bus there is no tray host; the watch below says so.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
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
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(connection_changed), this);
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
    tray->host_present_ = true;
    tray->retries_ = 0;
    tray->retry_after(first_retry_ms);
  }

  static void host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    tray->host_present_ = false;
    tray->connected_ = false;
    tray->stop_retrying();
    if (tray->host_missing_logged_) return;
    tray->host_missing_logged_ = true;
    tray_logger()->warn("no tray host on this desktop; the client runs on without a tray icon");
  }

  static void connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    tray->connected_ = connected;
    if (!connected) return;
    tray->stop_retrying();
    if (tray->host_missing_logged_ && !tray->host_found_logged_) {
      tray->host_found_logged_ = true;
      tray_logger()->info("tray host found; the tray icon is shown");
    }
  }

  // Checks after a pause whether the watcher took the item; one check at a time.
  void retry_after(guint delay_ms) {
    if (retry_source_ != 0 || connected_) return;
    retry_delay_ms_ = delay_ms;
    retry_source_ = g_timeout_add(delay_ms, retry_due, this);
  }

  void stop_retrying() {
    if (retry_source_ != 0) g_source_remove(retry_source_);
    retry_source_ = 0;
  }

  static gboolean retry_due(gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    tray->retry_source_ = 0;
    if (tray->connected_ || !tray->host_present_) return G_SOURCE_REMOVE;
    if (++tray->retries_ > retry_limit) {
      tray_logger()->warn("the tray host does not take the tray icon; the client runs on without it");
      return G_SOURCE_REMOVE;
    }
    tray_logger()->info("the tray host has not taken the tray icon; registering it again");
    // Setting the menu again makes the indicator register anew. A new
    // indicator could not take the place of one whose call is still pending.
    app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
    tray->retry_after(std::min(tray->retry_delay_ms_ * 2, longest_retry_ms));
    return G_SOURCE_REMOVE;
  }

  TrayMenuHandler on_menu_;
  std::string icon_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_ = nullptr;
  GtkWidget* idle_ = nullptr;
  GtkWidget* full_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::unique_ptr<Hook>> hooks_;
  guint watch_ = 0;
  guint retry_source_ = 0;
  guint retry_delay_ms_ = first_retry_ms;
  int retries_ = 0;
  bool host_present_ = false;
  bool connected_ = false;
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
