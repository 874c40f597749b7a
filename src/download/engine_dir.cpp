#include "download/engine_dir.h"

#include "config/config.h"
#include "core/log.h"
#include "state/app.h"

namespace download {

namespace fs = std::filesystem;

namespace {
auto logger() { return core::logger("app_lib::download"); }
}  // namespace

EngineRoot engine_root_dir(state::App& app) {
  auto dir = app.state().config.with([](const config::Config& c) { return c.engineDir; });
  if (!dir.empty()) return {fs::path(dir), true};
  return {config::local_data_dir(app) / "bin", false};
}

core::Result<void> ensure_llama_dir(const fs::path& llama_dir) {
  std::error_code ec;
  auto st = fs::symlink_status(llama_dir, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(fs::status(llama_dir, ec))) {
    fs::path parent = llama_dir.has_parent_path() ? llama_dir.parent_path() : fs::path(".");
    fs::path stash = parent / "llama_legacy_stash";
    fs::rename(llama_dir, stash, ec);
    if (ec) return core::Error{ec.message()};
    fs::create_directories(llama_dir, ec);
    if (ec) return core::Error{ec.message()};
    fs::rename(stash, llama_dir / "llama", ec);
    if (ec) logger()->warn("llama colliding file restore failed: {}", ec.message());
    return core::ok();
  }
  fs::create_directories(llama_dir, ec);
  if (ec) return core::Error{ec.message()};
  return core::ok();
}

}  // namespace download
