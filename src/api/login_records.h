#pragma once

// The records that carry the tokens of a login, as the platform sends them.
// Tokens are opaque texts: stored and sent back, never looked into.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json.h"
#include "core/json_record.h"

namespace api {

// Data of POST /auth/supplier/login.
struct LoginData {
  std::string accessToken;
  std::optional<std::string> refreshToken;  // none empties the refresh_token slot

  static constexpr auto json_record() {
    using namespace core::json;
    return record("LoginData", field("accessToken", &LoginData::accessToken),
                  field("refreshToken", &LoginData::refreshToken));
  }
  bool operator==(const LoginData&) const = default;
};

// Data of POST /auth/supplier/node-token; the token opens only the node WebSocket.
struct NodeTokenData {
  std::string nodeToken;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("NodeTokenData", field("nodeToken", &NodeTokenData::nodeToken));
  }
  bool operator==(const NodeTokenData&) const = default;
};

// Data of one poll of GET /auth/wechat/login-status, handed to the page as it
// came.
struct WechatLoginStatus {
  std::string status;  // "pending", "success", "expired", or a failure
  std::optional<std::string> token;
  std::optional<std::string> refreshToken;
  std::optional<std::string> errorKey;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("WechatLoginStatus", field("status", &WechatLoginStatus::status),
                  field("token", &WechatLoginStatus::token),
                  field("refreshToken", &WechatLoginStatus::refreshToken),
                  field("errorKey", &WechatLoginStatus::errorKey));
  }
  bool operator==(const WechatLoginStatus&) const = default;
};

// The page's form: the four keys in declared order, none as null.
inline nlohmann::ordered_json to_json(const WechatLoginStatus& status) { return core::json::to_json(status); }

// Data of POST /auth/refresh: both tokens rotate, so both are required.
struct RefreshData {
  std::string accessToken;
  std::string refreshToken;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("RefreshData", field("accessToken", &RefreshData::accessToken),
                  field("refreshToken", &RefreshData::refreshToken));
  }
  bool operator==(const RefreshData&) const = default;
};

}  // namespace api
