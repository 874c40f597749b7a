#pragma once

// The UI event loop on the main thread: the GTK loop with the main window on
// a desktop, or a plain loop when headless. Window calls and exit requests
// are posted to it from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/tray.h"

namespace shell {

// The window "main". Its calls belong on the loop thread.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void show() = 0;   // shows and focuses
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  // From now on the close button hides the window instead of closing it.
  virtual void hide_on_close() = 0;
  // A modal chooser of one existing folder over the window; the chosen path,
  // or empty when the user cancels.
  virtual std::string choose_folder(const std::string& title) = 0;
};

class UiLoop {
 public:
  virtual ~UiLoop() = default;
  // Runs posted work until quit().
  virtual void run() = 0;
  // Ends run(); thread-safe.
  virtual void quit() = 0;
  // Runs fn on the loop thread; thread-safe. Work posted after quit() may be
  // dropped.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the loop thread once `delay` has passed, while the loop goes
  // on with other work; thread-safe.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // The main window, or null when headless. Use it on the loop thread only.
  virtual MainWindow* main_window() { return nullptr; }
  // Whether this loop has a desktop window, where the system's browser and
  // file manager show what the page opens; fixed for the loop's life, so any
  // thread may ask.
  virtual bool has_window() const { return false; }
  // The tray icon with its menu, or null where this loop has none (headless).
  // Loop thread.
  virtual core::Result<std::unique_ptr<Tray>> build_tray(TraySetup) {
    return std::unique_ptr<Tray>();
  }
};

class HeadlessLoop final : public UiLoop {
 public:
  void run() override;
  void quit() override;
  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::condition_variable wake_;
  // By due time, then by arrival: plain posts are due at once.
  std::multimap<Clock::time_point, std::function<void()>> queue_;
  bool quit_ = false;
};

}  // namespace shell
