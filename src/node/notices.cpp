/*
 * Reads the platform's notices leniently into plain structs, so a malformed field costs only its
 * default and not the whole notice, then logs each one and passes it to the page. An eviction also
 * starts the recovery; a probe answer is also stored with its instance.
 */
#include "node/notices.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "engine/registry.h"
#include "node/log.h"
#include "node/recovery.h"
#include "state/app.h"

namespace node {

namespace {

// Null, numbers and objects count as missing, but an empty string is kept: an eviction with an
// empty "message" yields "", not "unknown".
std::string notice_text(const nlohmann::json& message, std::string_view key, std::string fallback) {
  if (!message.is_object()) return fallback;
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

}  // namespace

EvictionNotice read_eviction_notice(const nlohmann::json& message) {
  EvictionNotice notice;
  notice.message = notice_text(message, "message", "unknown");
  notice.code = notice_text(message, "code", "");
  notice.detail = notice_text(message, "detail", "");
  return notice;
}

ProbeAck read_probe_ack(const nlohmann::json& message) {
  ProbeAck ack;
  ack.model = notice_text(message, "model", "");
  if (message.is_object()) {
    auto passed = message.find("passed");
    // The type is tested first because get<bool> throws on anything but a JSON boolean; 1 or
    // "true" therefore reads as not passed.
    ack.passed = passed != message.end() && passed->is_boolean() && passed->get<bool>();
  }
  ack.message = notice_text(message, "message", "");
  ack.code = notice_text(message, "code", "");
  ack.detail = notice_text(message, "detail", "");
  return ack;
}

void handle_node_evicted(state::App& app, const nlohmann::json& message) {
  const auto notice = read_eviction_notice(message);
  logger()->warn("NODE_EVICTED: code={} detail={} message={}", notice.code, notice.detail, notice.message);
  app.emit("node-evicted",
           nlohmann::json{{"code", notice.code}, {"detail", notice.detail}, {"message", notice.message}});
  start_node_recovery(app, notice.code);
}

void handle_model_probe_ack(state::App& app, const nlohmann::json& message) {
  const auto ack = read_probe_ack(message);
  logger()->info("MODEL_PROBE_ACK: model={} passed={} code={} detail={}", ack.model, ack.passed ? "true" : "false",
                 ack.code, ack.detail);
  // Both the stored copy and the event below come from this one value, so they agree.
  const engine::PlatformProbeAnswer answer{ack.passed, ack.code, ack.message, ack.detail};
  // Kept for pages that open later; an answer for a model not loaded here is only told.
  if (auto instance = engine::get_instance(app, ack.model)) {
    // The newest answer replaces the one kept before.
    instance->checks.with([&](engine::ModelChecks& c) { c.platform_probe = answer; });
  }
  app.emit("model-probe-ack", engine::platform_probe_payload(ack.model, answer));
}

}  // namespace node
