/*
 * Sends authorised requests to the platform for the node's earnings, statistics and payouts, and
 * turns each reply into either a record or an error. The three reads share get_record, which sends
 * a GET and lets api::take_data judge the envelope. withdraw sends a POST and reduces its record
 * to an id. Nothing is cached, so each call asks the platform again.
 */
#include "earnings/earnings.h"

#include <string_view>
#include <utility>

#include "api/api.h"
#include "api/reply.h"
#include "core/json.h"

namespace earnings {

namespace texts {
constexpr std::string_view summary_failed = "获取收益失败";
constexpr std::string_view stats_failed = "获取推理统计失败";
constexpr std::string_view withdraw_failed = "提现失败";
constexpr std::string_view withdrawals_failed = "获取提现记录失败";
}  // namespace texts

namespace {

// One authorised GET whose data is the answer. The task is made before its
// co_await, so no temporary spans the suspension.
template <class T>
core::Task<core::Result<T>> get_record(state::App& app, std::string url, std::string_view fallback) {
  // The coroutine owns `url`, but `fallback` is a view that must outlive the suspension; the
  // callers here pass constants, which do.
  auto request = api::authorized_get<T>(app, std::move(url));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  co_return api::take_data(std::move(*reply), fallback);
}

}  // namespace

nlohmann::ordered_json to_json(const EarningsSummary& summary) { return core::json::to_json(summary); }
nlohmann::ordered_json to_json(const InferenceStats& stats) { return core::json::to_json(stats); }
nlohmann::ordered_json to_json(const WithdrawalList& list) { return core::json::to_json(list); }

core::Task<core::Result<EarningsSummary>> get_earnings_summary(state::App& app) {
  return get_record<EarningsSummary>(app, api::api_url(app, "/supplier-client/earnings/summary"),
                                     texts::summary_failed);
}

core::Task<core::Result<InferenceStats>> get_inference_stats(state::App& app) {
  return get_record<InferenceStats>(app, api::api_url(app, "/supplier-client/earnings/stats"), texts::stats_failed);
}

core::Task<core::Result<std::int64_t>> withdraw(state::App& app, std::string amount) {
  // The nested braces make an object, not an array: an amount of "12.50" becomes
  // {"amount":"12.50"}, still a JSON string.
  nlohmann::json body = {{"amount", std::move(amount)}};
  auto request = api::authorized_post<WithdrawalIdData>(app, api::api_url(app, "/supplier-client/earnings/withdraw"),
                                                        api::JsonBody(body));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  auto data = api::take_data(std::move(*reply), texts::withdraw_failed);
  if (!data) co_return std::move(data).error();
  // Only the bare id leaves this function; WithdrawalIdData exists just to read the reply.
  co_return data->withdrawalId;
}

core::Task<core::Result<WithdrawalList>> get_withdrawals(state::App& app, std::optional<std::uint32_t> page) {
  // An absent page asks for page=1 and pageSize=20; a given 3 asks for page=3 with the same size.
  const std::string page_text = std::to_string(page.value_or(1));
  const std::string size_text = std::to_string(withdrawals_page_size);
  std::string url =
      api::api_url(app, "/supplier-client/earnings/withdrawals", {{"page", page_text}, {"pageSize", size_text}});
  return get_record<WithdrawalList>(app, std::move(url), texts::withdrawals_failed);
}

}  // namespace earnings
