#pragma once

// The application handle every command and task receives: the state, the
// runtime, the folders, the settings and the event emitter.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "state/settings.h"

namespace engine { struct EngineInstance; }

namespace state {

// Delivers one event (kebab-case name, JSON payload) to every connected page.
using EventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// The node's reports to the platform. The node module installs them, so the
// modules below it (engine, model) report without knowing the node.
struct NodeReports {
  std::function<void(std::string_view error_type, std::string_view message)> client_error_report;
  std::function<void(std::string_view kind, const nlohmann::json& payload)> client_report;
};

// Engine-health work that only the shell can do (a hard restart), started
// from the modules below it; the shell installs it.
struct EngineHealthActions {
  // Starts the breaker's restart task for the instance, detached.
  std::function<void(std::shared_ptr<engine::EngineInstance>)> breaker_restart;
};

class App {
 public:
  App(core::Runtime& runtime, Settings settings, platform::Folders folders);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppState& state() { return state_; }
  core::Runtime& runtime() { return runtime_; }
  const Settings& settings() const { return settings_; }
  const platform::Folders& folders() const { return folders_; }

  // Emits an event; failures and a missing sink are ignored.
  void emit(std::string_view name, const nlohmann::json& payload);
  void set_event_sink(EventSink sink);

  // Hand a report to the node; without installed reports it is dropped.
  void report_client_error(std::string_view error_type, std::string_view message);
  void report_client(std::string_view kind, const nlohmann::json& payload);
  void set_node_reports(NodeReports reports);

  // Starts the breaker's restart task; without installed actions nothing happens.
  void start_breaker_restart(std::shared_ptr<engine::EngineInstance> instance);
  void set_engine_health_actions(EngineHealthActions actions);

  // Starts a detached background task (shorthand for runtime().spawn).
  core::TaskHandle spawn(core::Task<void> task, std::string name = "task") {
    return runtime_.spawn(std::move(task), std::move(name));
  }

 private:
  core::Runtime& runtime_;
  Settings settings_;
  platform::Folders folders_;
  AppState state_;
  std::mutex sink_mutex_;
  EventSink sink_;
  NodeReports reports_;
  EngineHealthActions health_actions_;
};

}  // namespace state
