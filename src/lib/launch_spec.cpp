/*
 * Looks up the launch builder in the kind's row and hands it the load's inputs, refusing a kind
 * whose row has none.
 */
#include "lib/launch_spec.h"

#include <fmt/format.h>

#include "earnings/launch_params.h"
#include "engine/kind_engines.h"

namespace lib {

core::Result<engine::LaunchSpec> build_engine_launch_spec(state::App& app, engine::EngineKind kind,
                                                          std::string_view model_name,
                                                          const std::vector<state::ModelFileSpec>& model_files,
                                                          std::uint16_t port, std::uint32_t np) {
  const engine::BuildLaunchSpec launch = engine::kind_engines(kind).launch;
  if (!launch) return core::Error{fmt::format("{} 任务态子进程无常驻 launch spec", engine::engine_type_code(kind))};
  // Passed as a callback, so the builder decides whether to look the parameters up; it borrows app
  // and the name, which must outlive it.
  auto params = [&app, model_name] { return earnings::get_model_launch_params(app, model_name); };
  return launch(engine::LaunchInputs{app, model_name, model_files, port, np, params});
}

}  // namespace lib
