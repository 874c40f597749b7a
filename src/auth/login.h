#pragma once

// Logging in: by SMS code, or by a WeChat QR code that the platform pairs
// with a state value. These requests carry no stored access token (there is
// none yet), so no refresh and no expiry handling apply. A login stores the
// credentials only once it is complete, node token included; any failure
// before that leaves the slots and auth.json as they were. When auth.json
// cannot be written, the login stays in memory and answers
// "登录信息保存失败，重启后需要重新登录: {}" with the cause.

#include <chrono>
#include <optional>
#include <string>

#include "api/login_records.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace auth {

// Total time of each login request: a hung platform fails the command with
// "网络错误: {}" instead of leaving the page waiting.
inline constexpr std::chrono::milliseconds login_time_limit{30000};

// Asks the platform to send a code to the phone. One request; stores nothing.
core::Task<core::Result<void>> send_sms(state::App& app, std::string phone);

// Exchanges phone and code for the tokens, fetches the node token with the
// new access token, then stores all three and writes auth.json. Two requests.
core::Task<core::Result<void>> login(state::App& app, std::string phone, std::string code);

// The platform's authorisation URL for the role, exactly as sent.
core::Task<core::Result<std::string>> wechat_authorize(state::App& app, std::string role);

// One poll of a QR-code login, passed on unchanged; an expired or refused
// attempt is a successful answer.
core::Task<core::Result<api::WechatLoginStatus>> wechat_login_status(state::App& app, std::string state);

// Completes a QR-code login with the token of a successful poll: fetches the
// node token with it, then stores the credentials like the SMS login.
core::Task<core::Result<void>> login_with_wechat(state::App& app, std::string token,
                                                 std::optional<std::string> refresh_token);

}  // namespace auth
