// The GTK side of the desktop shell; compiled only in desktop builds, into
// the desktop module. The program reaches it through the exported entry below.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "core/log.h"
#include "shell/desktop.h"
#include "shell/log.h"
#include "shell/tray.h"

namespace shell {

namespace {

auto desktop_gtk_logger() { return core::logger("app_lib::window"); }

class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkWidget* window) : window_(window) {}
  void show() override {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override { gtk_widget_hide(window_); }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  void hide_on_close() override {
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return TRUE;  // the window stays, hidden
                     }),
                     nullptr);
  }
  std::string choose_folder(const std::string& title) override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    std::string chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = path;
        g_free(path);
      }
    }
    g_object_unref(chooser);
    return chosen;
  }

 private:
  GtkWidget* window_;
};

class GtkLoop final : public UiLoop {
 public:
  explicit GtkLoop(GtkWidget* window) : window_(window), main_window_(window) {}
  ~GtkLoop() override { gtk_widget_destroy(window_); }

  void run() override { gtk_main(); }
  void quit() override {
    post([] { gtk_main_quit(); });
  }
  void post(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), drop);
  }
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                       new std::function<void()>(std::move(fn)), drop);
  }
  MainWindow* main_window() override { return &main_window_; }
  bool has_window() const override { return true; }
  core::Result<std::unique_ptr<Tray>> build_tray(TraySetup setup) override {
    return build_gtk_tray(std::move(setup));
  }

 private:
  static gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  }
  static void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

  GtkWidget* window_;
  GtkMainWindow main_window_;
};

GtkWidget* make_web_view(const std::string& url) {
  // An ephemeral context: the page keeps nothing on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // One page, served from memory over loopback, that never navigates: a
  // resource cache or back-forward pages would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // The page is flat 2D (no video or WebGL; its one canvas is a small QR
  // code). Composited without a GPU, its layers are GL textures the software
  // GL keeps in main memory (over 100 MB more for the web process) and every
  // animation frame is drawn on the CPU, several cores' worth: there the page
  // renders uncomposited, at the price of its backdrop blurs. With a GPU it
  // composites as usual.
  if (!gpu_render_node_present()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  return view;
}

}  // namespace

UiLoop* open_desktop_window(const std::string& url) {
  g_set_prgname("velmorastic");
  if (!gtk_init_check(nullptr, nullptr)) {
    desktop_gtk_logger()->warn("GTK cannot open the display; running headless");
    return nullptr;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, std::string(main_window_label).c_str());
  gtk_window_set_role(GTK_WINDOW(window), std::string(main_window_label).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(main_window_title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), main_window_width, main_window_height);
  gtk_widget_set_size_request(window, main_window_min_width, main_window_min_height);
  gtk_container_add(GTK_CONTAINER(window), make_web_view(url));
  gtk_widget_show_all(window);
  desktop_gtk_logger()->info("main window opened");
  return new GtkLoop(window);
}

}  // namespace shell

// See shell::show_desktop_message.
extern "C" __attribute__((visibility("default"))) bool velmorastic_show_message(const char* title, const char* text) {
  g_set_prgname("velmorastic");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

// The module's entry (see shell::open_desktop): the loop, owned by the caller, or null.
extern "C" __attribute__((visibility("default"))) shell::UiLoop* velmorastic_open_desktop(const char* url) {
  return shell::open_desktop_window(url);
}
