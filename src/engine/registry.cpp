/*
 * Keeps the loaded engine instances in a map by model name and answers questions about them from
 * short locked reads. Readers take a list of shared pointers and walk it without the lock, so an
 * instance may leave the registry while it is being looked at. Writers change the map under the
 * lock and shut the gate of an instance that left it only afterwards. Ports are guarded by two
 * sources together: the registered instances and a set of reservations, each owned by a
 * PortReservation that returns its port on destruction. The rest turns this state into status
 * events and JSON.
 */
#include "engine/registry.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/kind.h"
#include "state/app.h"

namespace engine {

namespace {
using Registry = std::map<std::string, InstancePtr>;

// An instance out of the registry never serves again: the tasks waiting at
// its gate get their failure now instead of waiting for a gate nobody opens.
// The instance has left the registry: the tasks waiting at its gate fail
// now, and what its running tasks still fetch is cancelled.
void release_waiters(const InstancePtr& instance) {
  if (!instance) return;
  // The flag is set before the gate is shut, so a task woken by the shutdown already finds the
  // instance marked. Null is accepted because callers pass on whatever they took out, which may be
  // nothing.
  instance->out_of_service->store(true);
  if (instance->gate) instance->gate->shut_down();
}
}  // namespace

std::vector<InstancePtr> list_instances(state::App& app) {
  return app.state().engine_registry.with([](const Registry& r) {
    std::vector<InstancePtr> out;
    out.reserve(r.size());
    for (const auto& [name, instance] : r) out.push_back(instance);
    return out;
  });
}

InstancePtr get_instance(state::App& app, std::string_view model_name) {
  return app.state().engine_registry.with([&](const Registry& r) -> InstancePtr {
    auto it = r.find(std::string(model_name));
    return it == r.end() ? nullptr : it->second;
  });
}

void register_instance(state::App& app, InstancePtr instance) {
  InstancePtr replaced;  // dropped after the lock is released
  // Kept as a raw pointer for the comparison below, because the lambda moves the shared pointer
  // into the map.
  const EngineInstance* registered = instance.get();
  app.state().engine_registry.with([&](Registry& r) {
    // The slot is looked up before the instance is moved from, as the name is read through that
    // pointer. A new name creates a null slot, so nothing is replaced.
    auto& slot = r[instance->model_name];
    replaced = std::move(slot);
    slot = std::move(instance);
  });
  // Registering the same instance again finds itself in the slot; its gate must then stay open,
  // since it is still in service.
  if (replaced.get() != registered) release_waiters(replaced);
}

InstancePtr remove_instance(state::App& app, std::string_view model_name) {
  auto removed = app.state().engine_registry.with([&](Registry& r) -> InstancePtr {
    auto it = r.find(std::string(model_name));
    if (it == r.end()) return nullptr;
    auto instance = std::move(it->second);
    r.erase(it);
    return instance;
  });
  release_waiters(removed);
  return removed;
}

bool remove_registered_instance(state::App& app, const InstancePtr& instance) {
  if (!instance) return false;
  const bool removed = app.state().engine_registry.with([&](Registry& r) {
    auto it = r.find(instance->model_name);
    // Compares the pointer, not the name: if a reload has put a newer instance under this name,
    // the call leaves it in place and returns false.
    if (it == r.end() || it->second != instance) return false;
    r.erase(it);
    return true;
  });
  if (removed) release_waiters(instance);
  return removed;
}

std::uint32_t total_gate_capacity(state::App& app) {
  std::uint32_t sum = 0;
  for (const auto& instance : list_instances(app)) sum += instance->effective_concurrency.load();
  return sum;
}

InstancePtr primary_llama_instance(state::App& app) {
  InstancePtr best;
  for (auto& instance : list_instances(app)) {
    if (instance->kind != EngineKind::llama) continue;
    // The strict comparison keeps the earlier instance on equal ports. Moving out of the list is
    // harmless, as it is this call's own copy and the registry keeps its pointer.
    if (!best || instance->port < best->port) best = std::move(instance);
  }
  return best;
}

PortReservation::PortReservation(PortReservation&& other) noexcept : app_(other.app_), port_(other.port_) {
  // A null app_ marks a reservation that owns nothing, so the moved-from object's destructor
  // leaves the port alone.
  other.app_ = nullptr;
}

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  if (this != &other) {
    // The port held so far is returned before the other one is taken over; overwriting port_ first
    // would leave the old port reserved for good.
    give_back();
    app_ = std::exchange(other.app_, nullptr);
    port_ = other.port_;
  }
  return *this;
}

PortReservation::~PortReservation() { give_back(); }

void PortReservation::give_back() {
  if (!app_) return;
  app_->state().reserved_ports.with([this](std::set<std::uint16_t>& ports) { ports.erase(port_); });
  // Cleared so that a second call does not erase the port again after another load may have
  // reserved it.
  app_ = nullptr;
}

std::set<std::uint16_t> ports_in_use(state::App& app) {
  std::set<std::uint16_t> ports;
  for (const auto& instance : list_instances(app)) ports.insert(instance->port);
  app.state().reserved_ports.with([&](const std::set<std::uint16_t>& reserved) {
    // The set merges duplicates, so a port that is registered while its load still holds the
    // reservation counts once.
    ports.insert(reserved.begin(), reserved.end());
  });
  return ports;
}

std::optional<PortReservation> try_reserve_port(state::App& app, std::uint16_t port) {
  bool registered = false;
  for (const auto& instance : list_instances(app)) registered = registered || instance->port == port;
  if (registered) return std::nullopt;
  const bool reserved =
      app.state().reserved_ports.with([&](std::set<std::uint16_t>& ports) { return ports.insert(port).second; });
  if (!reserved) return std::nullopt;
  return PortReservation{&app, port};
}

void sync_llama_status(state::App& app) {
  auto primary = primary_llama_instance(app);
  auto& s = app.state();
  if (primary) {
    s.loaded_model.set(primary->model_name);
    s.llama_status.set(state::LlamaStatus::ready());
  } else {
    s.loaded_model.set(std::nullopt);
    s.llama_status.set(state::LlamaStatus::stopped());
  }
  const auto kind = s.llama_status.get().kind;
  // Sent after both values are stored, so a listener that reads the state on this event finds the
  // new model and status.
  app.emit("llama-status-changed", nlohmann::json{{"status", std::string(state::to_text(kind))}});
  app.emit("model-status-changed", nlohmann::json{{"reload", true}});
}

nlohmann::json loaded_engines_json(state::App& app) {
  auto rows = nlohmann::json::array();
  for (const auto& instance : list_instances(app)) {
    rows.push_back({{"activeTasks", instance->active_tasks.load()},
                    {"effectiveConcurrency", instance->effective_concurrency.load()},
                    {"engineType", engine_type_code(instance->kind)},
                    {"launchConcurrency", instance->np.load()},
                    {"model", instance->model_name},
                    {"port", instance->port}});
  }
  return rows;
}

nlohmann::json self_probe_payload(const std::string& model, const state::SelfProbeResult& result) {
  // JSON has no notation for infinity or NaN, so a rate that is not finite is sent as null.
  return {{"firstTokenMs", result.firstTokenMs},
          {"model", model},
          {"ok", result.ok},
          {"tokPerSec", std::isfinite(result.tokPerSec) ? nlohmann::json(result.tokPerSec) : nlohmann::json(nullptr)}};
}

nlohmann::json platform_probe_payload(const std::string& model, const PlatformProbeAnswer& answer) {
  return {{"code", answer.code},
          {"detail", answer.detail},
          {"message", answer.message},
          {"model", model},
          {"passed", answer.passed}};
}

nlohmann::json model_checks_json(state::App& app) {
  auto self_probes = nlohmann::json::object();
  auto platform_probes = nlohmann::json::object();
  for (const auto& instance : list_instances(app)) {
    // One copy is taken for both tests below, so the two probes come from the same moment even if
    // a check finishes meanwhile.
    const ModelChecks checks = instance->checks.get();
    if (checks.self_probe) {
      auto payload = self_probe_payload(instance->model_name, *checks.self_probe);
      payload.erase("model");  // the key says it
      self_probes[instance->model_name] = std::move(payload);
    }
    if (checks.platform_probe) {
      platform_probes[instance->model_name] = platform_probe_payload(instance->model_name, *checks.platform_probe);
    }
  }
  // Both keys are present even with no checks, each then holding an empty object.
  return {{"modelProbeStates", std::move(platform_probes)}, {"selfProbes", std::move(self_probes)}};
}

}  // namespace engine
