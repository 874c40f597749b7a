#pragma once

// The application log's folder, shown in the file manager so the user can
// pick log files and pass them on.

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace state { class App; }

namespace shell {

// Creates the "logs" folder of the roaming data folder when missing and, with
// a desktop, asks the opener to show it; does not wait for the file manager.
// Answers {opened, path}: without a desktop nothing is opened and the page
// shows the path. Errors: "无法定位应用数据目录: {}", "无法创建日志目录: {}",
// "打开日志目录失败: {}".
core::Result<nlohmann::json> open_log_dir(state::App& app, bool desktop);

}  // namespace shell
