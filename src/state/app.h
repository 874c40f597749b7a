#pragma once

// The application handle every command and task receives: the state, the
// runtime, the folders, the settings and the event emitter.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "state/app_state.h"
#include "state/model_turn.h"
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
  // Whether the node connection is open now (its slot belongs to ws).
  std::function<bool()> connected;
};

// The repairs of a loaded engine that the breaker and the node recovery
// start from below lib. lib installs them, since relaunching an engine needs
// the launch sizing that lives there.
struct EngineRepairs {
  using Instance = std::shared_ptr<engine::EngineInstance>;
  // Starts the breaker's restart task for the instance, detached.
  std::function<void(Instance)> breaker_restart;
  // The relaunch of the primary llama instance with the values it would get
  // now: the model it is for and the restart, bound to those values.
  // Both run in the model's turn, which the caller holds (node/model_life.h).
  struct Restart {
    std::string model;
    std::function<core::Task<void>(const ModelTurn&, Instance)> run;
  };
  // For the mode given (true: full); none without a llama instance or a
  // cached model architecture.
  std::function<core::Task<std::optional<Restart>>(bool full)> prepare_restart;
  // Drains, stops and starts the instance again; the error's text otherwise.
  std::function<core::Task<core::Result<void>>(const ModelTurn&, Instance)> hard_restart;
};

// A native listener of one event: every later emit of that name, until the
// subscription ends.
using EventListener = std::function<void(const nlohmann::json& payload)>;
class EventSubscription;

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

  // Native listeners get the events the pages get, on the emitting thread.
  [[nodiscard]] EventSubscription listen(std::string name, EventListener listener);

  // Hand a report to the node; without installed reports it is dropped.
  void report_client_error(std::string_view error_type, std::string_view message);
  void report_client(std::string_view kind, const nlohmann::json& payload);
  void set_node_reports(NodeReports reports);
  // Whether the node connection is open; false without installed reports.
  bool node_connected();

  // Starts the breaker's restart task; without installed repairs nothing happens.
  void start_breaker_restart(std::shared_ptr<engine::EngineInstance> instance);
  // Without installed repairs every member is empty.
  EngineRepairs engine_repairs();
  void set_engine_repairs(EngineRepairs repairs);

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
  EngineRepairs repairs_;
  struct Listeners;
  std::shared_ptr<Listeners> listeners_;
  friend class EventSubscription;
};

// Ends the listening when it ends. It holds the table weakly, so one that
// outlives the App (a task frame torn down after it) is harmless.
class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(EventSubscription&& other) noexcept;
  EventSubscription& operator=(EventSubscription&& other) noexcept;
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  ~EventSubscription() { end(); }
  void end();

 private:
  friend class App;
  EventSubscription(std::weak_ptr<App::Listeners> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  std::weak_ptr<App::Listeners> table_;
  std::uint64_t id_ = 0;
};

}  // namespace state
