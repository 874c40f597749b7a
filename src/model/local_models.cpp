/*
 * Lists the models folder, finds which running engine uses a file, and deletes a model's files.
 * Deletion copies the settings it needs, makes all its refusal checks, and only then unlinks, so a
 * refusal costs no file. A model counts as loaded if either the loaded_model slot or the engine
 * registry knows it, and each file is also checked by its own name, since another model may share
 * it.
 */
#include "model/local_models.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/registry.h"
#include "model/download.h"
#include "model/download_lock.h"
#include "model/download_sidecar.h"
#include "model/model_files.h"
#include "model/models_dir.h"
#include "state/app.h"
#include "state/app_state.h"
#include "model/log.h"

namespace model {

namespace fs = std::filesystem;

namespace {


// symlink_status does not follow links, so a dangling link still counts as an entry and can be
// deleted. Any error, a missing entry included, reads as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

// unlink, not remove: a folder that happens to carry a model's name is not a
// model file and stays.
core::Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return core::Error{std::system_category().message(errno)};
  return core::ok();
}

}  // namespace

std::optional<std::string> model_using_file(state::App& app, std::string_view file_name) {
  for (const auto& instance : engine::list_instances(app)) {
    if (!instance) continue;
    bool has_main = false;
    for (const auto& file : instance->files) {
      if (file.filename == file_name) return instance->model_name;
      has_main = has_main || file.role == "main";
    }
    // Reached only when no listed file matched. A llama instance "m" that lists just a projector
    // claims "m.gguf"; one whose main file is "q4.gguf" does not.
    if (!has_main && instance->kind == engine::EngineKind::llama && instance->model_name + ".gguf" == file_name) {
      return instance->model_name;
    }
  }
  return std::nullopt;
}

// An unset folder gives an empty list, not an error, because scan_models_dir returns no files for
// an empty path.
nlohmann::ordered_json list_models(state::App& app) {
  const std::string dir = models_dir_text(app);
  const auto loaded = app.state().loaded_model.get();
  return core::json::to_json(pick_local_gguf_models(scan_models_dir(dir), loaded));
}

core::Result<void> delete_local_model(state::App& app, std::string model_name, std::vector<std::string> files) {
  logger()->info("删除本地模型: {}", model_name);
  auto& state = app.state();
  std::string dir_text;
  std::optional<std::string> loaded;
  {
    // Both locks are held together so that folder and loaded name belong to the same moment, and
    // both are released before the registry and the disk are consulted. Code that needs both at
    // once must take them in this order to avoid a deadlock.
    auto config = state.config.lock();
    auto loaded_slot = state.loaded_model.lock();
    dir_text = config.value.modelsDir;
    loaded = loaded_slot.value;
  }
  if (dir_text.empty()) return core::Error{std::string(no_models_dir_text)};
  if ((loaded && *loaded == model_name) || engine::get_instance(app, model_name)) {
    return core::Error{std::string(local_texts::model_loaded)};
  }
  if (download_running(state, model_name)) return core::Error{std::string(local_texts::model_downloading)};
  // With no files named there is nothing to do, and that is a success, unlike names that match
  // nothing on disk. The refusals above still come first.
  if (files.empty()) return core::ok();

  const fs::path dir(dir_text);
  // Every file is cleared before any goes: a refusal leaves the model whole.
  for (const auto& name : files) {
    if (!is_plain_file_name(name)) continue;
    if (auto user = model_using_file(app, name)) {
      logger()->warn("拒绝删除已加载模型使用的文件: file={} model={}", name, *user);
      return core::Error{fmt::format(fmt::runtime(local_texts::file_in_use), name, *user)};
    }
    // Catches a file being downloaded under a different model name, which the check by model_name
    // above cannot see.
    if (download_lock_held(download_lock_path(dir / name))) {
      return core::Error{std::string(local_texts::model_downloading)};
    }
  }

  bool found = false;
  for (const auto& name : files) {
    if (!is_plain_file_name(name)) {
      logger()->warn("跳过模型目录之外的文件名: {}", core::debug_quoted(name));
      continue;
    }
    const fs::path target = dir / name;
    const fs::path part = dir / (name + std::string(part_suffix));
    const fs::path meta = download_meta_path(target);
    if (entry_exists(target)) {
      found = true;
      // A failure here returns at once: names handled earlier stay deleted, while this one's
      // partial file and sidecar and all later names are left alone.
      if (auto removed = remove_file(target); !removed) {
        return core::Error{fmt::format(fmt::runtime(local_texts::remove_failed), removed.error().text)};
      }
    }
    // A partial file alone is enough to count as found, so an unfinished download can be deleted
    // too. Failing to remove it or the sidecar does not fail the command.
    if (entry_exists(part)) {
      found = true;
      (void)remove_file(part);
    }
    if (entry_exists(meta)) {
      found = true;
      (void)remove_file(meta);
    }
  }
  if (!found) return core::Error{std::string(local_texts::nothing_found)};
  // Drops what was cached under this name, so a different file later stored under it is not
  // described by the old figures.
  state.model_arch_cache.with([&](auto& cache) { cache.erase(model_name); });
  return core::ok();
}

}  // namespace model
