#include "task/report.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "state/app.h"
#include "ws/ws.h"
#include "task/log.h"

namespace task {

namespace {

auto report_logger() { return core::logger("app_lib::task::report"); }

std::string duration_text(const std::optional<std::uint32_t>& seconds) {
  return seconds ? "Some(" + std::to_string(*seconds) + ")" : "None";
}

// A JSON string of valid UTF-8 text, escaped as the JSON library writes it.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::uint64_t whole_ms(double ms) {
  if (std::isnan(ms) || ms <= 0.0) return 0;
  // 2^64 as a double; every double below it converts exactly after truncation.
  constexpr double limit = 18446744073709551616.0;
  if (ms >= limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

TaskOutcome task_outcome_failure(std::string_view message) {
  TaskOutcome outcome;
  outcome.errorMessage = std::string(message);
  return outcome;
}

nlohmann::json build_task_result(std::string_view inference_id, const TaskOutcome& outcome,
                                 const TaskTimings& timings) {
  nlohmann::json m = {
      {"type", "task_result"},
      {"inferenceId", inference_id},
      {"success", outcome.success},
      {"content", outcome.content},
      {"promptTokens", outcome.promptTokens},
      {"cachedTokens", outcome.cachedTokens},
      {"completionTokens", outcome.completionTokens},
      {"queueMs", timings.queueMs},
      {"totalMs", timings.totalMs},
  };
  if (timings.promptMs) m["promptMs"] = whole_ms(*timings.promptMs);
  if (timings.predictedMs) m["predictedMs"] = whole_ms(*timings.predictedMs);
  if (timings.runConcurrency) m["runConcurrency"] = *timings.runConcurrency;
  if (outcome.durationSec) m["durationSec"] = *outcome.durationSec;
  if (!outcome.reasoningContent.empty()) m["reasoningContent"] = outcome.reasoningContent;
  if (outcome.outputMediaKey) m["outputMediaKey"] = *outcome.outputMediaKey;
  if (!outcome.success) {
    m["errorCode"] = task_error_code;
    m["errorMessage"] = outcome.errorMessage.value_or("");
  }
  return m;
}

nlohmann::json build_token_stream(std::string_view inference_id, std::string_view token, std::uint32_t index,
                                  bool is_last, bool is_reasoning) {
  nlohmann::json m = {
      {"type", "token_stream"}, {"inferenceId", inference_id}, {"token", token}, {"index", index}, {"isLast", is_last},
  };
  if (is_reasoning) m["reasoning"] = true;
  return m;
}

namespace {

// A result waits for the next register this long and in this number at most;
// past either it is dropped, as one whose connection is gone.
constexpr std::chrono::minutes held_result_lifetime{3};
constexpr std::size_t held_results_limit = 1000;

void log_dropped(std::string_view inference_id, bool success, std::uint64_t total_ms) {
  // An owner reading the log must not count it as delivered.
  report_logger()->warn("TASK_RESULT dropped with the connection (not sent): inference_id={} success={} total_ms={}",
                        inference_id, success, total_ms);
}

void log_dropped(const state::HeldTaskResult& held) { log_dropped(held.inference_id, held.success, held.total_ms); }

// Queued on the current connection; false (the text untouched) without one.
bool push_to_connection(state::App& app, const std::string& text) { return ws::ws_send_if_connected(app, text); }

bool outlived(const state::HeldTaskResult& held, std::chrono::steady_clock::time_point now) {
  return now - held.made_at > core::scaled(held_result_lifetime);
}

void hold_result(state::App& app, state::HeldTaskResult held) {
  std::vector<state::HeldTaskResult> dropped;
  app.state().held_task_results.with([&](std::deque<state::HeldTaskResult>& queue) {
    while (!queue.empty() && (queue.size() >= held_results_limit || outlived(queue.front(), held.made_at))) {
      dropped.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    queue.push_back(std::move(held));
  });
  for (const auto& d : dropped) log_dropped(d);
}

}  // namespace

void send_task_result(state::App& app, std::string_view inference_id, const TaskOutcome& outcome,
                      const TaskTimings& timings) {
  // message_text replaces invalid UTF-8 from an engine instead of throwing,
  // so the one result of a task is never lost to its text.
  std::string text = core::json::message_text(build_task_result(inference_id, outcome, timings));
  if (!push_to_connection(app, text)) {
    // The work is done: the platform hears of it once the node is back.
    report_logger()->info("TASK_RESULT held until the node registers again: inference_id={} success={} total_ms={}",
                          inference_id, outcome.success, timings.totalMs);
    hold_result(app, {std::move(text), std::string(inference_id), outcome.success, timings.totalMs,
                      std::chrono::steady_clock::now()});
    return;
  }
  report_logger()->info("TASK_RESULT sent: inference_id={} success={} queue_ms={} total_ms={} duration_sec={}", inference_id,
                 outcome.success, timings.queueMs, timings.totalMs, duration_text(outcome.durationSec));
}

void send_held_task_results(state::App& app) {
  auto held = app.state().held_task_results.exchange({});
  const auto now = std::chrono::steady_clock::now();
  while (!held.empty()) {
    auto& next = held.front();
    if (outlived(next, now)) {
      log_dropped(next);
    } else if (push_to_connection(app, next.text)) {
      report_logger()->info("TASK_RESULT sent after the reconnect: inference_id={} success={} total_ms={}",
                            next.inference_id, next.success, next.total_ms);
    } else {
      break;  // gone again: the rest waits for the next register, still first in line
    }
    held.pop_front();
  }
  if (held.empty()) return;
  app.state().held_task_results.with([&](std::deque<state::HeldTaskResult>& queue) {
    queue.insert(queue.begin(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
  });
}

void drop_held_task_results(state::App& app) {
  for (const auto& held : app.state().held_task_results.exchange({})) log_dropped(held);
}

namespace {

// token_stream_text into `text`, whose storage is reused; `id_is_utf8` as
// checked by the caller.
void write_token_stream_text(std::string& text, std::string_view inference_id, bool id_is_utf8, std::string_view token,
                             std::uint32_t index, bool is_last, bool is_reasoning) {
  // The bulk of the traffic: written straight to text, byte for byte what
  // the JSON library would write for build_token_stream.
  if (!id_is_utf8 || !core::is_valid_utf8(token)) {
    text = core::json::message_text(build_token_stream(inference_id, token, index, is_last, is_reasoning));
    return;
  }
  // The index as digits, without a string of its own.
  char digits[10];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), index);
  // The fixed part takes at most 102 bytes (a ten-digit index, a reasoning
  // frame); only a token that needs escapes may grow the text once more.
  text.clear();
  text.reserve(102 + inference_id.size() + token.size());
  text += R"({"index":)";
  text.append(digits, written.ptr);
  text += R"(,"inferenceId":)";
  append_json_string(text, inference_id);
  text += is_last ? R"(,"isLast":true)" : R"(,"isLast":false)";
  if (is_reasoning) text += R"(,"reasoning":true)";
  text += R"(,"token":)";
  append_json_string(text, token);
  text += R"(,"type":"token_stream")";
  text += '}';
}

}  // namespace

std::string token_stream_text(std::string_view inference_id, std::string_view token, std::uint32_t index,
                              bool is_last, bool is_reasoning) {
  std::string text;
  write_token_stream_text(text, inference_id, core::is_valid_utf8(inference_id), token, index, is_last, is_reasoning);
  return text;
}

void send_token_stream(state::App& app, std::string_view inference_id, std::string_view token,
                       std::uint32_t index, bool is_last, bool is_reasoning) {
  ws::ws_send_stream(app, token_stream_text(inference_id, token, index, is_last, is_reasoning));
}

TokenStreamSender::TokenStreamSender(state::App& app, std::string inference_id)
    : app_(app), inference_id_(std::move(inference_id)), id_is_utf8_(core::is_valid_utf8(inference_id_)) {}

void TokenStreamSender::send(std::string_view token, std::uint32_t index, bool is_last, bool is_reasoning) {
  write_token_stream_text(spare_, inference_id_, id_is_utf8_, token, index, is_last, is_reasoning);
  std::string text = std::move(spare_);
  spare_ = std::string{};
  ws::ws_send_stream(app_, std::move(text), &spare_);
}

void send_task_failure(state::App& app, std::string_view inference_id, std::string_view message) {
  send_task_result(app, inference_id, task_outcome_failure(message), TaskTimings{});
}

}  // namespace task
