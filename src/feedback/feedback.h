#pragma once

// The user's feedback to the platform, and the list of what this account sent
// before. A feedback carries the text, this machine's node id when one can be
// found, the client version, the role and a small snapshot of the machine's
// state; never a log file or a log line.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state {
class App;
struct AppState;
}  // namespace state

namespace feedback {

// One sent feedback, as the platform lists it.
struct FeedbackHistoryItem {
  std::string content;
  std::optional<std::string> productCode;
  std::optional<std::string> clientVersion;
  std::string createdAt;  // as the platform wrote it

  static constexpr auto json_record() {
    using namespace core::json;
    using F = FeedbackHistoryItem;
    return record("FeedbackHistoryItem", field("content", &F::content), field("productCode", &F::productCode),
                  field("clientVersion", &F::clientVersion), field("createdAt", &F::createdAt));
  }
};

// Items in the order received, keys in declared order, absent ones null.
nlohmann::ordered_json to_json(const std::vector<FeedbackHistoryItem>& items);

// Computes this machine's identity without storing it (handed down by the
// node module, which owns it).
using MachineIdSource = std::function<std::string(state::App&)>;

// The machine snapshot: engine record of the configuration, the cached GPU
// (never detected here), the loaded model and the system. Keys sorted.
nlohmann::json build_feedback_context(const state::AppState& state);

// Sends the content trimmed of surrounding white space. The node id is the
// registered one, else the platform's record for this machine (a failed
// lookup only drops it). Errors: the request layer's texts, the platform's
// message or "提交失败".
core::Task<core::Result<void>> submit_feedback(state::App& app, std::string content, MachineIdSource machine_id);

// Errors: the request layer's texts, the platform's message or
// "获取反馈记录失败"; no data is an empty list.
core::Task<core::Result<std::vector<FeedbackHistoryItem>>> get_feedback_history(state::App& app);

}  // namespace feedback
