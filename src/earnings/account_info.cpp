/*
 * Fetches the account's details and this machine's node details from the platform with authorised
 * GETs. Both calls go the same way: a failed request gives its error, and a reply is opened by
 * api::take_data. The node query first needs the machine identity, taken from the app state's
 * cache or computed.
 */
#include "earnings/account_info.h"

#include <string_view>
#include <utility>

#include "api/api.h"
#include "api/reply.h"
#include "core/json.h"
#include "state/app.h"

namespace earnings {

namespace {

constexpr std::string_view user_info_failed = "获取账户信息失败";

// The cached identity, else a computed one; the lock is held while computing
// so that the register builder waits for the same value.
std::string machine_id_for_query(state::App& app, const MachineIdSource& compute) {
  return app.state().machine_id.with([&](std::optional<std::string>& cached) {
    return cached ? *cached : compute(app);
  });
}

}  // namespace

// The qualified name matters: a plain to_json here would find this overload and call itself
// without end.
nlohmann::ordered_json to_json(const UserInfo& info) { return core::json::to_json(info); }
nlohmann::ordered_json to_json(const NodeInfo& info) { return core::json::to_json(info); }

core::Task<core::Result<UserInfo>> get_user_info(state::App& app) {
  auto request = api::authorized_get<UserInfo>(app, api::api_url(app, "/supplier-client/me"));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  co_return api::take_data(std::move(*reply), user_info_failed);
}

core::Task<core::Result<NodeInfo>> get_node_info(state::App& app, MachineIdSource compute) {
  // Settled before the request, as it goes into the URL; a slow compute holds up this coroutine's
  // thread.
  const std::string machine_id = machine_id_for_query(app, compute);
  auto request =
      api::authorized_get<NodeInfo>(app, api::api_url(app, "/supplier-client/node/info", {{"machineId", machine_id}}));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  co_return api::take_data(std::move(*reply), "");
}

}  // namespace earnings
