#pragma once

// Further identities of a logged-in account: a WeChat login, the WeChat
// payout wallet and a phone number. Binding a WeChat account happens on the
// platform's side; the client only fetches the URL the page opens. Each
// command is one authorised request; nothing is stored or logged here and the
// credential slots stay as they are.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace auth {

// The platform's answer to a phone already registered to another account.
inline constexpr std::int32_t code_phone_registered = 40904;

// The URL that binds a WeChat login (role as the page gives it, "supplier").
// Errors: the request layer's texts, the platform's message or
// "获取绑定URL失败", "响应数据为空".
core::Task<core::Result<std::string>> wechat_bind_url(state::App& app, std::string role);

// The URL that binds the payout wallet. Default failure "获取提现绑定URL失败".
core::Task<core::Result<std::string>> wechat_pay_bind_url(state::App& app, std::string role);

// Unbind the WeChat login / the payout wallet. Default failure "解绑失败".
core::Task<core::Result<void>> wechat_unbind(state::App& app);
core::Task<core::Result<void>> wechat_pay_unbind(state::App& app);

// Binds the phone with the SMS code sent to it. A phone registered to another
// account fails with the text that tells how to merge the two; otherwise the
// platform's message or "绑定失败".
core::Task<core::Result<void>> bind_phone(state::App& app, std::string phone, std::string code);

// Refreshes the stored access token now (single flight with every other
// refresh). Without a refresh token the login ends.
core::Task<core::Result<void>> refresh_access(state::App& app);

}  // namespace auth
