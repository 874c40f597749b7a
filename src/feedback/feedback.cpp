/*
 * Sends the user's feedback to the platform and fetches what this account sent before, both
 * through authorized requests to the API layer. A submission first settles on a node id, taken
 * from app state or else asked of the platform, then takes a snapshot of the machine from the
 * state slots and posts both with the trimmed text. Only transport errors and refused replies of
 * the feedback requests themselves reach the caller; a failed node lookup is logged and leaves the
 * id null.
 */
#include "feedback/feedback.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "api/api.h"
#include "api/reply.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "state/app.h"
#include "state/settings.h"

namespace feedback {

namespace {

auto logger() { return core::logger("app_lib::feedback"); }

namespace texts {
constexpr std::string_view submit_failed = "提交失败";
constexpr std::string_view history_failed = "获取反馈记录失败";
}  // namespace texts

constexpr std::string_view role = "supplier";

// The node/info reply as the feedback reads it: only the node id.
struct NodeBriefInfo {
  // Stays empty when the reply has no id, which look_up_node_id treats like having no record.
  std::optional<std::int64_t> nodeId;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("NodeBriefInfo", field("nodeId", &NodeBriefInfo::nodeId));
  }
};

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The platform's node record of this machine, when it has one. Never fails:
// a feedback goes out without a node id rather than not at all.
core::Task<std::optional<std::int64_t>> look_up_node_id(state::App& app, const MachineIdSource& compute) {
  // The stored machine id is preferred; compute runs only when the slot is empty, and its result
  // is not written back here.
  auto cached = app.state().machine_id.get();
  const std::string machine_id = cached ? std::move(*cached) : compute(app);
  auto request = api::authorized_get<NodeBriefInfo>(
      app, api::api_url(app, "/supplier-client/node/info", {{"machineId", machine_id}}));
  auto reply = co_await std::move(request);
  if (!reply) {
    logger()->warn("node/info 查询失败，反馈不带 nodeId: {}", reply.error().text);
    co_return std::nullopt;
  }
  // A non-zero code is taken as "no record for this machine", so it is logged as information and
  // not as a warning.
  if (reply->code != 0) {
    logger()->info("本机无节点记录，反馈不带 nodeId");
    co_return std::nullopt;
  }
  // Zero and negative ids count as absent, so a reply with nodeId 0 sends null.
  if (reply->data && reply->data->nodeId && *reply->data->nodeId > 0) co_return *reply->data->nodeId;
  co_return std::nullopt;
}

std::string describe_node_id(const std::optional<std::int64_t>& node_id) {
  return node_id ? "Some(" + std::to_string(*node_id) + ")" : "None";
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<FeedbackHistoryItem>& items) { return core::json::to_json(items); }

nlohmann::json build_feedback_context(const state::AppState& state) {
  // One slot at a time, each lock held only for its copy.
  const auto gpu = state.gpu_info_cache.get();
  const auto loaded_model = state.loaded_model.get();
  // The lambda returns a pair by value, so both engine fields come from one consistent view of the
  // configuration.
  const auto [engine_version, engine_build_no] =
      state.config.with([](const config::Config& c) { return std::pair{c.engineVersion, c.engineBuildNo}; });

  nlohmann::json context = nlohmann::json::object();
  context["engineBuildNo"] = or_null(engine_build_no);
  context["engineVersion"] = or_null(engine_version);
  context["gpuBackend"] = gpu ? nlohmann::json(std::string(state::backend_query_name(gpu->backend))) : nlohmann::json(nullptr);
  // An empty model name and a VRAM size of 0 mean unknown here and are sent as null.
  context["gpuModel"] = gpu && !gpu->model.empty() ? nlohmann::json(gpu->model) : nlohmann::json(nullptr);
  context["loadedModel"] = or_null(loaded_model);
  context["os"] = std::string(platform::os_name());
  context["vramMb"] = gpu && gpu->vramMb != 0 ? nlohmann::json(gpu->vramMb) : nlohmann::json(nullptr);
  return context;
}

core::Task<core::Result<void>> submit_feedback(state::App& app, std::string content, MachineIdSource machine_id) {
  // Read once: a node id that arrives during the lookup is not used.
  std::optional<std::int64_t> node_id = app.state().node_id.get();
  if (!node_id) {
    // look_up_node_id holds machine_id by reference; this coroutine's frame keeps it alive until
    // the await ends.
    auto lookup = look_up_node_id(app, machine_id);
    node_id = co_await std::move(lookup);
  }

  const nlohmann::json context = build_feedback_context(app.state());
  nlohmann::json body = nlohmann::json::object();
  body["clientVersion"] = std::string(state::client_version);
  body["content"] = std::string(core::trim_unicode_space(content));
  // The context travels as a compact JSON string inside the body, not as a nested object. The
  // replace handler turns invalid UTF-8, for instance in a model name, into U+FFFD; the default
  // handler would throw.
  body["context"] = context.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body["nodeId"] = or_null(node_id);
  body["role"] = std::string(role);

  auto request = api::authorized_post<nlohmann::json>(app, api::api_url(app, "/api/feedback"), api::JsonBody(body));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  auto accepted = api::accept_code(*reply, texts::submit_failed);
  if (!accepted) co_return accepted;
  logger()->info("反馈已提交, nodeId={}", describe_node_id(node_id));
  co_return core::ok();
}

core::Task<core::Result<std::vector<FeedbackHistoryItem>>> get_feedback_history(state::App& app) {
  auto request = api::authorized_get<std::vector<FeedbackHistoryItem>>(app, api::api_url(app, "/api/feedback/history"));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  // The platform's own message wins; the fixed text serves only when the reply has none.
  if (reply->code != 0) co_return core::Error{reply->message.value_or(std::string(texts::history_failed))};
  if (!reply->data) co_return std::vector<FeedbackHistoryItem>{};
  co_return std::move(*reply->data);
}

}  // namespace feedback
