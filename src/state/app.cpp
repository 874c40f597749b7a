/*
 * Delivers events to in-process listeners first and then to one installed sink, and passes reports
 * and engine repairs to callbacks installed from outside. Targets are copied under a lock and
 * called after it is released, so a callback may itself emit, listen or install another without
 * deadlock. One mutex covers the sink, the reports and the repairs; the listener table has its own
 * and is shared with the subscriptions.
 */
#include "state/app.h"

#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace state {

struct App::Listeners {
  std::mutex mutex;
  // Starts at 1 because a subscription with id 0 has nothing to end.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<EventListener>>> by_id;

  // Returns shared pointers in the order of registration. A listener ended during an emit stays
  // alive, and may still get that event.
  std::vector<std::shared_ptr<EventListener>> of(std::string_view name) {
    std::lock_guard lock{mutex};
    std::vector<std::shared_ptr<EventListener>> out;
    for (const auto& [id, entry] : by_id) {
      if (entry.first == name) out.push_back(entry.second);
    }
    return out;
  }
};

App::App(core::Runtime& runtime, Settings settings, platform::Folders folders)
    : runtime_(runtime),
      settings_(std::move(settings)),
      folders_(std::move(folders)),
      listeners_(std::make_shared<Listeners>()) {}

EventSubscription App::listen(std::string name, EventListener listener) {
  std::lock_guard lock{listeners_->mutex};
  const auto id = listeners_->next_id++;
  listeners_->by_id.emplace(id, std::pair{std::move(name), std::make_shared<EventListener>(std::move(listener))});
  return EventSubscription(listeners_, id);
}

// Zeroing the source's id makes its later end() do nothing.
EventSubscription::EventSubscription(EventSubscription&& other) noexcept
    : table_(std::move(other.table_)), id_(std::exchange(other.id_, 0)) {}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    end();
    table_ = std::move(other.table_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void EventSubscription::end() {
  // Declared before the lock below, so the mutex is still there to unlock if the App goes
  // meanwhile.
  auto table = table_.lock();
  table_.reset();
  if (!table || id_ == 0) return;
  std::lock_guard lock{table->mutex};
  table->by_id.erase(std::exchange(id_, 0));
}

void App::emit(std::string_view name, const nlohmann::json& payload) {
  for (const auto& listener : listeners_->of(name)) {
    // Caught per listener, so one that throws does not keep the event from the rest or from the
    // sink.
    try {
      (*listener)(payload);
    } catch (const std::exception& e) {
      core::logger("app_lib")->debug("listener of {} failed: {}", name, e.what());
    }
  }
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

// Unlike in emit, an exception from the installed callback reaches the caller.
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

bool App::node_connected() {
  NodeReports reports;
  {
    std::lock_guard lock{sink_mutex_};
    reports = reports_;
  }
  // An empty std::function would throw when called, so it is tested first.
  return reports.connected && reports.connected();
}

void App::set_node_reports(NodeReports reports) {
  std::lock_guard lock{sink_mutex_};
  reports_ = std::move(reports);
}

void App::start_breaker_restart(std::shared_ptr<engine::EngineInstance> instance) {
  const auto repairs = engine_repairs();
  if (repairs.breaker_restart) repairs.breaker_restart(std::move(instance));
}

EngineRepairs App::engine_repairs() {
  std::lock_guard lock{sink_mutex_};
  return repairs_;
}

void App::set_engine_repairs(EngineRepairs repairs) {
  std::lock_guard lock{sink_mutex_};
  repairs_ = std::move(repairs);
}

}  // namespace state
