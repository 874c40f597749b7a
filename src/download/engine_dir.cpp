/*
 * Derives the engine paths from one root, the configured folder or "bin" in the local data folder,
 * and hands out the lock for work on a kind. Only ensure_llama_dir moves or creates anything
 * itself.
 */
#include "download/engine_dir.h"

#include "config/config.h"
#include "core/fs.h"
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

std::string default_engine_root_text(const state::App& app) {
  return core::path_text(config::local_data_dir(app) / "bin");
}

fs::path engine_binary_path(engine::EngineKind kind, const fs::path& root, std::string_view exe_name) {
  return engine::engine_kind_dir(root, kind) / std::string(exe_name);
}

// Named per kind, so installs of different kinds do not share a scratch folder.
fs::path extract_tmp_dir(const fs::path& root, engine::EngineKind kind) {
  return root / ("_extract_tmp_" + std::string(engine::engine_type_code(kind)));
}

core::AsyncMutex& engine_kind_lock(state::App& app, engine::EngineKind kind) {
  // The enum value is the index, so the lock array needs a slot for every kind; at() throws
  // otherwise.
  return app.state().engine_kind_locks.at(static_cast<std::size_t>(kind));
}

core::Result<void> ensure_llama_dir(const fs::path& llama_dir) {
  std::error_code ec;
  // The path itself, links not followed: a link to a folder elsewhere would
  // let the merge write outside the engine root.
  const auto st = fs::symlink_status(llama_dir, ec);
  const bool stands = !ec && fs::exists(st);
  // A link counts as no directory here, even one to a folder, and is moved aside like a file.
  if (stands && !fs::is_directory(st)) {
    fs::path parent = llama_dir.has_parent_path() ? llama_dir.parent_path() : fs::path(".");
    fs::path stash = parent / "llama_legacy_stash";
    // Two moves are needed because the file occupies the very name the folder must take.
    fs::rename(llama_dir, stash, ec);
    if (ec) return core::Error{ec.message()};
    fs::create_directories(llama_dir, ec);
    if (ec) return core::Error{ec.message()};
    fs::rename(stash, llama_dir / "llama", ec);
    // Not an error for the caller: the folder stands, and the file remains under its stash name.
    if (ec) logger()->warn("llama colliding file restore failed: {}", ec.message());
    return core::ok();
  }
  fs::create_directories(llama_dir, ec);
  if (ec) return core::Error{ec.message()};
  return core::ok();
}

}  // namespace download
