#pragma once

// Task execution as the node connection uses it: the inbound "task" and
// "task_cancel" frames. Both return at once; each task runs as a detached
// task of its own and ends with exactly one task_result.
//
//   task::handle_task_message(app, frame);   // parse, look up the model, spawn the run
//   task::handle_task_cancel(app, frame);    // mark the id; the run meets the mark

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "task/message.h"  // IWYU pragma: export
#include "task/report.h"   // IWYU pragma: export
#include "task/run.h"      // IWYU pragma: export

namespace state { class App; }

namespace task {

// A frame that does not read is answered "TASK 解析失败: {}" when it carries a
// string inferenceId, else dropped with a warning; a model that is not loaded
// is answered "模型 {} 未加载或已卸载".
void handle_task_message(state::App& app, const nlohmann::json& message);

// A "task" frame whose text failed the frame reader (failure: the reader's
// text): answered as a frame that does not read, by the inferenceId of its
// top level; the warning shows the text as it arrived.
void handle_unreadable_task_frame(state::App& app, const std::optional<std::string>& inference_id,
                                  std::string_view failure, std::string_view frame_text);

// Marks the frame's inferenceId ("?" when it is not a string) as cancelled.
// Sends nothing.
void handle_task_cancel(state::App& app, const nlohmann::json& message);

// How long a cancel mark waits for a run to take it (scaled in tests).
std::chrono::milliseconds cancel_mark_lifetime();

}  // namespace task
