#include "state/app.h"

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace state {

App::App(core::Runtime& runtime, Settings settings, platform::Folders folders)
    : runtime_(runtime), settings_(std::move(settings)), folders_(std::move(folders)) {}

void App::emit(std::string_view name, const nlohmann::json& payload) {
  EventSink sink;
  {
    std::lock_guard lock{sink_mutex_};
    sink = sink_;
  }
  if (!sink) return;
  try {
    sink(name, payload);
  } catch (const std::exception& e) {
    core::logger("app_lib")->debug("emit {} failed: {}", name, e.what());
  }
}

void App::set_event_sink(EventSink sink) {
  std::lock_guard lock{sink_mutex_};
  sink_ = std::move(sink);
}

void App::report_client_error(std::string_view error_type, std::string_view message) {
  NodeReports reports;
  {
    std::lock_guard lock{sink_mutex_};
    reports = reports_;
  }
  if (reports.client_error_report) reports.client_error_report(error_type, message);
}

void App::report_client(std::string_view kind, const nlohmann::json& payload) {
  NodeReports reports;
  {
    std::lock_guard lock{sink_mutex_};
    reports = reports_;
  }
  if (reports.client_report) reports.client_report(kind, payload);
}

void App::set_node_reports(NodeReports reports) {
  std::lock_guard lock{sink_mutex_};
  reports_ = std::move(reports);
}

void App::start_breaker_restart(std::shared_ptr<engine::EngineInstance> instance) {
  EngineHealthActions actions;
  {
    std::lock_guard lock{sink_mutex_};
    actions = health_actions_;
  }
  if (actions.breaker_restart) actions.breaker_restart(std::move(instance));
}

void App::set_engine_health_actions(EngineHealthActions actions) {
  std::lock_guard lock{sink_mutex_};
  health_actions_ = std::move(actions);
}

}  // namespace state
