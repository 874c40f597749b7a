/*
 * Builds the node's JSON messages from AppState and the engine registry and queues them on the
 * WebSocket through one send helper. The senders bound to a registered node copy the node id once,
 * return when it is empty and put that same copy into the message. send_deregister clears the id
 * afterwards, which silences those senders until a new one is set. Register and client_report go
 * out without an id too; register stores the machine id that client_report then reads.
 */
#include "node/messages.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "earnings/launch_params.h"
#include "engine/engine.h"
#include "gpu/sampler.h"
#include "state/machine_id.h"
#include "platform/platform.h"
#include "state/app.h"
#include "ws/ws.h"
#include "node/log.h"

namespace node {

namespace {


std::string_view mode_text(state::App& app) {
  return state::to_text(app.state().concurrency_full.get() ? state::ConcurrencyMode::full
                                                           : state::ConcurrencyMode::idle);
}

// "engineVersion" and "engineBuildNo": the llama_cpp package record when the
// package map has one, else the legacy fields.
struct EngineVersion {
  std::string version;
  std::int64_t build_no = 0;
  nlohmann::json packages;  // the map, or null
};

// The map and the version are chosen separately: with a map holding only other package types,
// packages lists them while version and build_no still come from the legacy fields. An empty map
// goes out as {}, no map at all as null.
EngineVersion engine_version(state::App& app) {
  return app.state().config.with([](const config::Config& c) {
    EngineVersion v;
    v.packages = nullptr;
    if (c.enginePackages) {
      v.packages = nlohmann::json::object();
      for (const auto& [type, record] : *c.enginePackages) {
        v.packages[type] = {{"buildNo", record.buildNo}, {"version", record.version}};
      }
      auto llama = c.enginePackages->find("llama_cpp");
      if (llama != c.enginePackages->end()) {
        v.version = llama->second.version;
        v.build_no = llama->second.buildNo;
        return v;
      }
    }
    v.version = c.engineVersion.value_or("");
    v.build_no = c.engineBuildNo.value_or(0);
    return v;
  });
}

// Returns a copy, so the id a sender tested is the id it sends even if the state's value is
// cleared in between.
std::optional<std::int64_t> current_node_id(state::App& app) { return app.state().node_id.get(); }

void send(state::App& app, const nlohmann::json& message) { ws::ws_send(app, core::json::message_text(message)); }

}  // namespace

// An instance without a gate counts as open, and an empty registry gives false. One closed gate is
// enough to mark the whole node as draining, though other models may still take tasks.
bool any_gate_closed(state::App& app) {
  for (const auto& instance : engine::list_instances(app)) {
    if (instance->gate && instance->gate->is_closed()) return true;
  }
  return false;
}

nlohmann::json models_concurrency(state::App& app) {
  nlohmann::json models = nlohmann::json::object();
  for (const auto& instance : engine::list_instances(app)) {
    models[instance->model_name] = instance->effective_concurrency.load();
  }
  return models;
}

nlohmann::json build_register_payload(state::App& app) {
  const std::string machine_id = state::get_machine_id(app);
  app.state().machine_id.set(machine_id);

  const std::string arch{platform::arch_name()};
  const std::uint64_t memory_bytes = [] {
    auto figures = gpu::read_memory_figures();
    return figures ? figures->total_bytes : 0;
  }();
  const auto gpu_info = app.state().gpu_info_cache.get();
  const auto version = engine_version(app);
  const auto loaded_model = app.state().loaded_model.get();
  // One copy of loaded_model serves both modelName and this value, so they describe the same
  // model; 0 when none is loaded.
  const std::uint32_t ctx_per_slot =
      loaded_model ? earnings::get_model_launch_params(app, *loaded_model).ctxPerRequest : 0;
  const auto self_probe = app.state().self_probe_result.get();

  nlohmann::json m = nlohmann::json::object();
  m["type"] = "register";
  m["machineId"] = machine_id;
  m["os"] = std::string(platform::os_name()) + " " + arch;
  m["platform"] = std::string(platform::os_name());
  m["arch"] = arch;
  m["cpuModel"] = arch;  // no processor name is read
  // The shift divides by 2^30 and drops the rest: 34,000,000,000 bytes give 31. A failed memory
  // read gives 0.
  m["memoryGb"] = memory_bytes >> 30;
  // Without cached GPU info the three GPU fields go out as "", 0 and "" instead of being left out.
  m["gpuModel"] = gpu_info ? gpu_info->model : std::string();
  m["vramMb"] = gpu_info ? gpu_info->vramMb : 0u;
  m["backend"] = gpu_info ? std::string(state::backend_query_name(gpu_info->backend)) : std::string();
  m["concurrencyMode"] = std::string(mode_text(app));
  m["draining"] = any_gate_closed(app);
  m["engineVersion"] = version.version;
  m["engineBuildNo"] = version.build_no;
  m["enginePackages"] = version.packages;
  m["modelName"] = loaded_model.value_or("");
  m["engineCtxPerSlot"] = ctx_per_slot;
  m["clientVersion"] = std::string(state::client_version);
  m["maxConcurrency"] = engine::total_gate_capacity(app);
  m["models"] = models_concurrency(app);
  if (self_probe) {
    m["selfProbe"] = {{"firstTokenMs", self_probe->firstTokenMs},
                      {"ok", self_probe->ok},
                      {"tokPerSec", self_probe->tokPerSec}};
  }
  return m;
}

void send_register(state::App& app) {
  send(app, build_register_payload(app));
  logger()->info("REGISTER sent");
}

nlohmann::json build_heartbeat_payload(state::App& app, std::int64_t node_id, std::uint32_t max_concurrency) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "heartbeat";
  m["nodeId"] = node_id;
  m["maxConcurrency"] = max_concurrency;
  m["models"] = models_concurrency(app);
  m["concurrencyMode"] = std::string(mode_text(app));
  m["draining"] = any_gate_closed(app);
  return m;
}

void send_heartbeat_now(state::App& app) {
  const auto node_id = current_node_id(app);
  if (!node_id) return;
  const auto message = build_heartbeat_payload(app, *node_id, engine::total_gate_capacity(app));
  const auto draining = message.find("draining");
  // Read back from the message, so the log tells what was sent; calling any_gate_closed again
  // could give another answer if a gate changed meanwhile.
  const bool is_draining = draining != message.end() && draining->is_boolean() && draining->get<bool>();
  send(app, message);
  logger()->info("HEARTBEAT sent (immediate), draining={}", is_draining);
}

void send_deregister(state::App& app) {
  const auto node_id = current_node_id(app);
  if (!node_id) return;
  send(app, {{"type", "deregister"}, {"nodeId", *node_id}, {"reason", std::string(deregister_reason)}});
  logger()->info("DEREGISTER sent");
  // Cleared only after the message is queued, as the message needs the id. A second call then
  // finds none and sends nothing.
  app.state().node_id.set(std::nullopt);
}

void send_model_status(state::App& app, std::string_view model, std::string_view status) {
  const auto node_id = current_node_id(app);
  if (!node_id) return;
  nlohmann::json m = {{"type", "model_status"}, {"nodeId", *node_id}, {"model", model}, {"status", status}};
  // Looked up for the model named in the call, which need not be the one in loaded_model; other
  // statuses, such as the "error" of instance_down, go out without it.
  if (status == "loaded") m["engineCtxPerSlot"] = earnings::get_model_launch_params(app, model).ctxPerRequest;
  send(app, m);
  logger()->info("MODEL_STATUS({}) sent: model={}", status, model);
}

void send_client_error_report(state::App& app, std::string_view error_type, std::string_view message) {
  const auto node_id = current_node_id(app);
  if (!node_id) return;
  send(app, {{"type", "client_error_report"},
             {"nodeId", *node_id},
             {"errorType", error_type},
             {"message", message},
             {"clientVersion", std::string(state::client_version)}});
}

void send_client_report(state::App& app, std::string_view kind, nlohmann::json payload) {
  const auto node_id = current_node_id(app);
  auto machine_id = app.state().machine_id.get();
  // Before a register has stored the machine id it is fetched here for this one message; this
  // function does not store it.
  if (!machine_id) machine_id = state::get_machine_id(app);
  nlohmann::json m = {{"type", "client_report"},
                      {"nodeId", node_id ? nlohmann::json(*node_id) : nlohmann::json(nullptr)},
                      {"machineId", *machine_id},
                      {"kind", kind},
                      {"clientVersion", std::string(state::client_version)}};
  m["payload"] = std::move(payload);
  send(app, m);
}

void flush_orphan_reports(state::App& app) {
  // Call this with a node id held, since each text goes through send_client_error_report, which
  // sends nothing without one.
  for (const auto& text : engine::take_pending_orphan_reports(app)) {
    send_client_error_report(app, engine::orphan_report_error_type, text);
  }
}

void install_node_reports(state::App& app) {
  state::NodeReports reports;
  // The callbacks keep app by reference, so it must outlive them; the ids and the connection state
  // are read at each call, not at installation.
  reports.client_error_report = [&app](std::string_view error_type, std::string_view message) {
    send_client_error_report(app, error_type, message);
  };
  reports.client_report = [&app](std::string_view kind, const nlohmann::json& payload) {
    send_client_report(app, kind, payload);
  };
  reports.connected = [&app] { return ws::ws_connected(app); };
  app.set_node_reports(std::move(reports));
}

}  // namespace node
