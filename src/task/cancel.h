#pragma once

// The platform's cancel marks as the task runs meet them. Only this module
// reads or sets them; engines get a task's marks as the request's CancelCheck.
//
//   auto hold = task::hold_cancel_mark(app, id);        // from arrival to end
//   if (task::take_cancel_mark(app, id)) ...            // between steps
//   request.cancel = task::cancel_check(app, id);       // for the engine

#include <string>
#include <string_view>

#include "engine/capabilities.h"
#include "state/cancel_marks.h"

namespace state { class App; }

namespace task {

// Removes the mark of the id; true when it was set.
bool take_cancel_mark(state::App& app, std::string_view inference_id);

// Keeps the id's mark for its task until the hold ends.
state::CancelMarks::Hold hold_cancel_mark(state::App& app, std::string inference_id);

// The id's mark for an engine request.
engine::CancelCheck cancel_check(state::App& app, std::string inference_id);

}  // namespace task
