#pragma once

// What is installed of each engine kind, what the platform offers now, and
// the removal of a kind.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace download {

// One row of the engine list, written with exactly these keys in this order.
struct EngineStatus {
  std::string engineType;
  std::string displayName;
  bool installed = false;  // a file exists at path
  std::optional<std::string> version;
  std::optional<std::int64_t> buildNo;
  std::optional<std::string> latestVersion;  // none when the policy could not be fetched
  std::optional<std::int64_t> latestBuildNo;
  std::string path;
  bool autoManaged = true;
  bool running = false;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("EngineStatus", field("engineType", &EngineStatus::engineType),
                  field("displayName", &EngineStatus::displayName), field("installed", &EngineStatus::installed),
                  field("version", &EngineStatus::version), field("buildNo", &EngineStatus::buildNo),
                  field("latestVersion", &EngineStatus::latestVersion),
                  field("latestBuildNo", &EngineStatus::latestBuildNo), field("path", &EngineStatus::path),
                  field("autoManaged", &EngineStatus::autoManaged), field("running", &EngineStatus::running));
  }
};

// The five rows in kind order; the policies are fetched one after another.
core::Task<std::vector<EngineStatus>> collect_engine_statuses(state::App& app);

// The get_engine_statuses command: the rows as a JSON array. Never fails.
core::Task<nlohmann::ordered_json> get_engine_statuses(state::App& app);

// The delete_engine command: removes the kind folder and forgets its record,
// refused while a model of the kind is loaded. Partial downloads and the
// scratch folder stay.
core::Task<core::Result<void>> delete_engine(state::App& app, std::string engine_type);

}  // namespace download
