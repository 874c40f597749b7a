#pragma once

// JSON form of Config, for the commands that answer it.

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "core/result.h"

namespace config {

namespace texts {
inline constexpr std::string_view save_failed = "保存配置失败: {}";
}  // namespace texts

nlohmann::ordered_json to_json(const Config& config);

// save_config for the settings command, which must not answer success for a
// file that was not written: the failure comes back as "保存配置失败: {}"
// with the system's cause.
core::Result<void> save_config_checked(const platform::Folders& folders, const Config& config);

}  // namespace config
