/*
 * Makes the log folder under the roaming data folder, asks the opener to show it and answers with
 * JSON; a step that fails ends the call with its own message.
 */
#include "shell/log_folder.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "platform/opener.h"
#include "state/app.h"

namespace shell {

namespace {

// The pattern arrives as a parameter, hence fmt::runtime.
core::Error failure(std::string_view pattern, std::string_view cause) {
  return core::Error{fmt::format(fmt::runtime(pattern), cause)};
}

}  // namespace

core::Result<nlohmann::json> open_log_dir(state::App& app, bool desktop) {
  const std::filesystem::path& data_dir = app.folders().roaming;
  // An empty base would turn the join below into the relative path "logs", made wherever the
  // process happens to run.
  if (data_dir.empty()) return failure("无法定位应用数据目录: {}", "no application data folder");
  const std::filesystem::path logs = data_dir / "logs";
  if (auto made = core::create_private_dirs(logs); !made) return failure("无法创建日志目录: {}", made.error().text);
  // The client's own folder is the one thing the opener may show here.
  const std::string path = core::path_text(logs);
  auto opened = platform::open_on_desktop(path, {data_dir}, desktop);
  if (!opened) return failure("打开日志目录失败: {}", opened.error().text);
  return nlohmann::json{{"opened", *opened}, {"path", path}};
}

}  // namespace shell
