#pragma once

// The registry of loaded models in AppState. Every call holds the registry
// lock only for its own map work and hands out its own references.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/instance.h"

namespace state { class App; }

namespace engine {

// Every registered instance, in map order.
std::vector<InstancePtr> list_instances(state::App& app);
// The instance registered under exactly that name, or null.
InstancePtr get_instance(state::App& app, std::string_view model_name);
// Leaving the registry (replaced or removed) shuts an instance's gate for
// good: the tasks waiting there end at once, with no slot.
//
// Registers under the instance's model name, replacing an instance of that name.
void register_instance(state::App& app, InstancePtr instance);
// Removes the entry of that name and hands it over; null when not registered.
InstancePtr remove_instance(state::App& app, std::string_view model_name);
// Removes the instance only while it is the one registered under its name, so
// a late removal never drops a newer instance of the same model. True when removed.
bool remove_registered_instance(state::App& app, const InstancePtr& instance);
// Sum of effective_concurrency over all instances (32-bit, wrapping).
std::uint32_t total_gate_capacity(state::App& app);
// The llama instance with the lowest port (the first met on a tie), or null.
InstancePtr primary_llama_instance(state::App& app);

// Publishes the primary llama instance: loaded_model, the llama status
// (ready, or stopped without one), "llama-status-changed" and
// "model-status-changed" {reload: true}.
void sync_llama_status(state::App& app);

// One generic (sorted-key) row per registered instance: activeTasks,
// effectiveConcurrency, engineType, launchConcurrency, model, port.
nlohmann::json loaded_engines_json(state::App& app);

// The last checks of the registered instances, by model name:
// {"selfProbes": {model: {firstTokenMs, ok, tokPerSec}}, "modelProbeStates":
// {model: {code, detail, message, model, passed}}}, the payloads of
// "self-probe-finished" and "model-probe-ack". A model not yet checked has
// no entry.
nlohmann::json model_checks_json(state::App& app);
// The two payloads, also those of the events.
nlohmann::json self_probe_payload(const std::string& model, const state::SelfProbeResult& result);
nlohmann::json platform_probe_payload(const std::string& model, const PlatformProbeAnswer& answer);

// A port promised to a load in progress; given back when it is destroyed.
class PortReservation {
 public:
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  friend std::optional<PortReservation> try_reserve_port(state::App& app, std::uint16_t port);
  PortReservation(state::App* app, std::uint16_t port) : app_(app), port_(port) {}
  void give_back();
  state::App* app_;
  std::uint16_t port_;
};

// Ports held by registered instances or reserved by loads in progress.
std::set<std::uint16_t> ports_in_use(state::App& app);
// Reserves the port unless an instance or another load holds it.
std::optional<PortReservation> try_reserve_port(state::App& app, std::uint16_t port);

}  // namespace engine
