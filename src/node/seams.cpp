/*
 * Accepts node notices without acting on them: the two that carry a JSON message log its type at
 * debug level, and the register acknowledgement is ignored silently.
 */
#include "node/seams.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace node {

namespace {

auto seams_logger() { return core::logger("app_lib::ws"); }

// Yields an empty string when the message is no object or its "type" is absent or not a string, so
// logging a malformed message does not throw.
std::string type_of(const nlohmann::json& message) {
  auto it = message.is_object() ? message.find("type") : message.end();
  return message.is_object() && it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void not_handled_yet(const nlohmann::json& message) {
  seams_logger()->debug("WS message not handled by this build: type={}", type_of(message));
}

}  // namespace

void on_node_evicted(state::App&, const nlohmann::json& message) { not_handled_yet(message); }

void on_model_probe_ack(state::App&, const nlohmann::json& message) { not_handled_yet(message); }

void notify_recovery_register_ack(state::App&, bool, std::string_view) {}

}  // namespace node
