#pragma once

// What the platform knows of the logged-in user and of this machine as a
// node, passed to the page as read: declared keys in declared order, every
// absent optional as null (never false or an empty text: the page tells an
// unknown phone binding from a missing one).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace earnings {

struct UserInfo {
  std::int64_t userId = 0;
  std::optional<std::string> nickname;
  std::optional<std::string> phone;
  std::optional<bool> phoneBound;
  std::optional<bool> wechatBound;
  std::optional<std::string> wechatPayStatus;
  std::optional<std::string> avatarUrl;

  static constexpr auto json_record() {
    using namespace core::json;
    using U = UserInfo;
    return record("UserInfo", field("userId", &U::userId), field("nickname", &U::nickname),
                  field("phone", &U::phone), field("phoneBound", &U::phoneBound),
                  field("wechatBound", &U::wechatBound), field("wechatPayStatus", &U::wechatPayStatus),
                  field("avatarUrl", &U::avatarUrl));
  }
};

// The node record; the same reply's nodeId is not passed on.
struct NodeInfo {
  std::string status;
  std::optional<std::string> lastHeartbeatAt;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("NodeInfo", field("status", &NodeInfo::status),
                  field("lastHeartbeatAt", &NodeInfo::lastHeartbeatAt));
  }
};

nlohmann::ordered_json to_json(const UserInfo& info);
nlohmann::ordered_json to_json(const NodeInfo& info);

// Computes this machine's identity without storing it anywhere (the node
// module owns the computation and hands it down).
using MachineIdSource = std::function<std::string(state::App&)>;

// GET /supplier-client/me. Errors: the request layer's texts, the platform's
// message or "获取账户信息失败", "响应数据为空".
core::Task<core::Result<UserInfo>> get_user_info(state::App& app);

// GET /supplier-client/node/info for the cached machine id, else the one
// `compute` gives (computed under the cache's lock, not stored). A refusal
// without a message fails with an empty text.
core::Task<core::Result<NodeInfo>> get_node_info(state::App& app, MachineIdSource compute);

}  // namespace earnings
