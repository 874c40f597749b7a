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

}  // namespace state
