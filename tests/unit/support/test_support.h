#pragma once

// Shared equipment of the unit tests: a throw-away folder, an App on it, and
// a capture of log lines.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "core/runtime.h"
#include "state/app.h"

namespace testing_support {

// A fresh folder under the system temp folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file (creating its folders).
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Every log line written while it lives (message text only).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

// An App on a throw-away home with a small runtime; events are recorded.
class TestApp {
 public:
  explicit TestApp(unsigned threads = 2);
  // With these settings instead of the built-in ones.
  explicit TestApp(state::Settings settings, unsigned threads = 2);
  ~TestApp();
  state::App& app() { return *app_; }
  state::AppState& state() { return app_->state(); }
  core::Runtime& runtime() { return runtime_; }
  const TempDir& home() const { return home_; }

  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  std::vector<Event> events() const;

  // Runs the task on the runtime and waits for its result (or exception).
  template <class T>
  T run(core::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(runtime_.context(), std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task timed out");
    return future.get();
  }

 private:
  TempDir home_;
  core::Runtime runtime_;
  std::unique_ptr<state::App> app_;
  mutable std::mutex events_mutex_;
  std::vector<Event> events_;
};

// Results have no empty state, which co_spawn's futures need: box them.
template <class T>
core::Task<std::optional<T>> boxed(core::Task<T> task) {
  co_return co_await std::move(task);
}

// True when something (a link included) stands at the path.
inline bool stands(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// A platform envelope of success around the data's JSON text.
inline std::string ok_envelope(const std::string& data) { return R"({"code":0,"data":)" + data + "}"; }

// The head of an engine's event-stream answer, for scripted engines.
inline const std::string sse_head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

}  // namespace testing_support
