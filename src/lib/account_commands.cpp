/*
 * Connects the node-information and feedback commands to this machine's identity, passing
 * uncached_machine_id as a function instead of a computed string, so the called modules decide
 * when it runs.
 */
#include "lib/account_commands.h"

#include <utility>

#include "feedback/feedback.h"
#include "platform/machine_id.h"
#include "state/app.h"

namespace lib {

std::string uncached_machine_id(state::App& app) {
  return platform::compute_machine_id(platform::default_machine_id_sources(app.folders()));
}

core::Task<core::Result<earnings::NodeInfo>> get_node_info(state::App& app) {
  return earnings::get_node_info(app, uncached_machine_id);
}

core::Task<core::Result<void>> submit_feedback(state::App& app, std::string content) {
  return feedback::submit_feedback(app, std::move(content), uncached_machine_id);
}

}  // namespace lib
