#pragma once

// What a task sends back: its one task_result, and for chat the token_stream
// pieces before it. Each message is a generic map (keys sorted) queued with
// ws::ws_send; nothing here waits or fails towards the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace state { class App; }

namespace task {

// What one run produced.
struct TaskOutcome {
  std::optional<double> promptMs;  // the engine's timings; the result takes TaskTimings'
  std::optional<double> predictedMs;
  std::string content;
  std::string reasoningContent;
  std::optional<std::string> outputMediaKey;
  std::optional<std::string> errorMessage;
  std::optional<std::uint32_t> durationSec;
  std::uint32_t promptTokens = 0;
  std::uint32_t cachedTokens = 0;
  std::uint32_t completionTokens = 0;
  bool success = false;
};

struct TaskTimings {
  std::optional<double> promptMs;
  std::optional<double> predictedMs;
  std::optional<std::uint32_t> runConcurrency;  // in flight on the gate at the end, this run included
  std::uint64_t queueMs = 0;                    // receipt to admission
  std::uint64_t totalMs = 0;                    // receipt to the report
};

inline constexpr std::uint32_t task_error_code = 50001;

// The failure every failing path reports: only success false and the text.
TaskOutcome task_outcome_failure(std::string_view message);

// The task_result message of one task.
nlohmann::json build_task_result(std::string_view inference_id, const TaskOutcome& outcome,
                                 const TaskTimings& timings);
nlohmann::json build_token_stream(std::string_view inference_id, std::string_view token, std::uint32_t index,
                                  bool is_last, bool is_reasoning);
// build_token_stream as message text, written without building the JSON value.
std::string token_stream_text(std::string_view inference_id, std::string_view token, std::uint32_t index,
                              bool is_last, bool is_reasoning);

// Queues the task_result and logs "TASK_RESULT sent: …". Without a
// connection the result is held, in order, for the next accepted register:
// at most 1000 of them for at most 3 minutes (scaled); the older ones are
// dropped with "TASK_RESULT dropped with the connection (not sent): …".
void send_task_result(state::App& app, std::string_view inference_id, const TaskOutcome& outcome,
                      const TaskTimings& timings);
// After an accepted register: sends the held results, oldest first, and
// drops those past their time.
void send_held_task_results(state::App& app);
// Drops every held result with the warning (their account logged out).
void drop_held_task_results(state::App& app);
void send_token_stream(state::App& app, std::string_view inference_id, std::string_view token,
                       std::uint32_t index, bool is_last, bool is_reasoning);

// The token frames of one stream, sent one call at a time: each frame is
// written into storage the queue handed back after an earlier frame, so a
// long stream does not allocate a text per token. The inference id is
// checked once, not with every token.
class TokenStreamSender {
 public:
  TokenStreamSender(state::App& app, std::string inference_id);
  void send(std::string_view token, std::uint32_t index, bool is_last, bool is_reasoning);

 private:
  state::App& app_;
  std::string inference_id_;
  bool id_is_utf8_ = false;
  std::string spare_;
};
// A failure result with zero timings, for a task that never reached an engine.
void send_task_failure(state::App& app, std::string_view inference_id, std::string_view message);

// A float duration in ms as an unsigned integer: truncated, negative and NaN
// to 0, saturated at the top.
std::uint64_t whole_ms(double ms);

}  // namespace task
