#pragma once

// JSON form of Config, for the commands that answer it.

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"

namespace config {

nlohmann::ordered_json to_json(const Config& config);

}  // namespace config
