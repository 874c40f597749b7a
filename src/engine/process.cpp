#include "engine/process.h"

#include <string>

#include "core/fs.h"
#include "core/log.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

auto logger() { return core::logger("app_lib::engine::process"); }

// "llama-server.log" → "llama-server.log.{n}": the extension "log" becomes "log.{n}".
fs::path rotated_name(const fs::path& log, int n) {
  fs::path copy = log;
  copy.replace_extension(log.extension().string() + "." + std::to_string(n));
  return copy;
}

}  // namespace

void rotate_engine_log(const fs::path& log) {
  auto size = core::file_size(log);
  if (!size || *size < engine_log_rotate_bytes) return;
  logger()->info("引擎日志超 {} MB，执行轮转", engine_log_rotate_bytes / (1024 * 1024));
  std::error_code ec;
  fs::remove(rotated_name(log, 3), ec);
  fs::rename(rotated_name(log, 2), rotated_name(log, 3), ec);
  fs::rename(rotated_name(log, 1), rotated_name(log, 2), ec);
  fs::rename(log, rotated_name(log, 1), ec);
  if (ec) logger()->warn("引擎日志轮转失败，继续 append（下次启动重试）");
}

}  // namespace engine
