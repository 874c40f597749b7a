#pragma once

// What the node has earned, the work the platform counted, and payouts to the
// owner's WeChat wallet. Every figure is the platform's: each command is one
// authorised request whose record goes to the page as read (declared keys in
// declared order, an absent optional as null), and nothing is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace earnings {

// Amounts in yuan.
struct EarningsSummary {
  double currentEarnings = 0;
  double totalEarned = 0;
  double totalWithdrawn = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    using S = EarningsSummary;
    return record("EarningsSummary", field("currentEarnings", &S::currentEarnings),
                  field("totalEarned", &S::totalEarned), field("totalWithdrawn", &S::totalWithdrawn));
  }
};

struct ProductUsageStat {
  std::string productCode;  // passed on as received
  std::optional<std::string> billingUnit;
  std::int64_t successCount = 0;
  std::int64_t usage = 0;  // in billingUnit; a fraction makes the reply unreadable
  double earnings = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    using P = ProductUsageStat;
    return record("ProductUsageStat", field("productCode", &P::productCode), field("billingUnit", &P::billingUnit),
                  field("successCount", &P::successCount), field("usage", &P::usage),
                  field("earnings", &P::earnings));
  }
};

struct InferenceStats {
  std::int64_t totalCount = 0;
  std::vector<ProductUsageStat> products;  // required; null fails

  static constexpr auto json_record() {
    using namespace core::json;
    return record("InferenceStats", field("totalCount", &InferenceStats::totalCount),
                  field("products", &InferenceStats::products));
  }
};

struct WithdrawalIdData {
  std::int64_t withdrawalId = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("WithdrawalIdData", field("withdrawalId", &WithdrawalIdData::withdrawalId));
  }
};

// One withdrawal; every text as the platform wrote it (amounts are texts).
struct WithdrawalItem {
  std::int64_t id = 0;
  std::string amount;
  std::string status;  // "pending", "paying", "completed", "failed", or whatever else arrives
  std::optional<std::string> transferNo;
  std::optional<std::string> failReason;
  std::optional<std::string> snapshotBalance;
  std::optional<std::string> periodStart;
  std::optional<std::string> periodEnd;
  std::optional<std::string> withdrawnAt;
  std::string createdAt;

  static constexpr auto json_record() {
    using namespace core::json;
    using W = WithdrawalItem;
    return record("WithdrawalItem", field("id", &W::id), field("amount", &W::amount), field("status", &W::status),
                  field("transferNo", &W::transferNo), field("failReason", &W::failReason),
                  field("snapshotBalance", &W::snapshotBalance), field("periodStart", &W::periodStart),
                  field("periodEnd", &W::periodEnd), field("withdrawnAt", &W::withdrawnAt),
                  field("createdAt", &W::createdAt));
  }
};

// One page of the history.
struct WithdrawalList {
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t pageSize = 0;
  std::vector<WithdrawalItem> items;  // required; null fails

  static constexpr auto json_record() {
    using namespace core::json;
    using L = WithdrawalList;
    return record("WithdrawalList", field("total", &L::total), field("page", &L::page),
                  field("pageSize", &L::pageSize), field("items", &L::items));
  }
};

// Rows per page of the withdrawal history, always.
inline constexpr std::uint32_t withdrawals_page_size = 20;

// Declared keys in declared order, floats written as floats (12 as 12.0).
nlohmann::ordered_json to_json(const EarningsSummary& summary);
nlohmann::ordered_json to_json(const InferenceStats& stats);
nlohmann::ordered_json to_json(const WithdrawalList& list);

// GET /supplier-client/earnings/summary. Errors: the request layer's texts,
// the platform's message or "获取收益失败", "响应数据为空".
core::Task<core::Result<EarningsSummary>> get_earnings_summary(state::App& app);

// GET /supplier-client/earnings/stats. Errors as above, default "获取推理统计失败".
core::Task<core::Result<InferenceStats>> get_inference_stats(state::App& app);

// Asks for a payout of `amount`, sent byte for byte (the platform judges it).
// Answers the new withdrawal's id. Default failure "提现失败".
core::Task<core::Result<std::int64_t>> withdraw(state::App& app, std::string amount);

// One page of the history (page 1 when absent; 0 is sent as 0). Default
// failure "获取提现记录失败".
core::Task<core::Result<WithdrawalList>> get_withdrawals(state::App& app, std::optional<std::uint32_t> page);

}  // namespace earnings
