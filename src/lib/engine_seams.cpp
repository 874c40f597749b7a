#include "lib/engine_seams.h"

namespace lib {

nlohmann::json loaded_engines_json(state::App&) { return nlohmann::json::array(); }

std::uint32_t total_gate_capacity(state::App&) { return 0; }

void kill_engines_at_exit(state::App&) {}

}  // namespace lib
