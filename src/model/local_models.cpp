#include "model/local_models.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/registry.h"
#include "model/download.h"
#include "model/download_sidecar.h"
#include "model/models_dir.h"
#include "state/app.h"
#include "state/app_state.h"

namespace model {

namespace fs = std::filesystem;

namespace {

auto logger() { return core::logger("app_lib::model"); }

constexpr std::string_view gguf_suffix = ".gguf";
constexpr std::string_view projector_prefix = "mmproj-";

// Both patterns are ASCII, and no other character lower-cases into one of
// their letters, so ASCII folding decides exactly what Unicode folding would.
bool ends_with_folded(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

bool starts_with_folded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  return ends_with_folded(text.substr(0, lower_prefix.size()), lower_prefix);
}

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

std::map<std::string, std::uint64_t> scan_local_model_sizes(std::string_view models_dir) {
  std::map<std::string, std::uint64_t> sizes;
  if (models_dir.empty()) return sizes;
  std::error_code ec;
  fs::directory_iterator it(fs::path(models_dir), ec);
  if (ec) return sizes;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!core::is_valid_utf8(name)) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::uintmax_t bytes = it->file_size(entry_ec);
    if (entry_ec) continue;
    sizes[name] = bytes / (1024 * 1024);
  }
  return sizes;
}

std::vector<LocalModelRow> pick_local_gguf_rows(const std::map<std::string, std::uint64_t>& listing,
                                                const std::optional<std::string>& loaded_model) {
  std::vector<LocalModelRow> rows;
  for (const auto& [file_name, size_mb] : listing) {
    if (!ends_with_folded(file_name, gguf_suffix) || starts_with_folded(file_name, projector_prefix)) continue;
    std::string_view name = file_name;
    while (name.size() >= gguf_suffix.size() && name.substr(name.size() - gguf_suffix.size()) == gguf_suffix) {
      name.remove_suffix(gguf_suffix.size());
    }
    LocalModelRow row{std::string(name), size_mb, false};
    row.loaded = loaded_model && *loaded_model == row.name;
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::ordered_json list_models(state::App& app) {
  const std::string dir = models_dir_text(app);
  const auto loaded = app.state().loaded_model.get();
  return core::json::to_json(pick_local_gguf_rows(scan_local_model_sizes(dir), loaded));
}

core::Result<void> delete_local_model(state::App& app, std::string model_name, std::vector<std::string> files) {
  logger()->info("删除本地模型: {}", model_name);
  auto& state = app.state();
  std::string dir_text;
  std::optional<std::string> loaded;
  {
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
  if (files.empty()) return core::ok();

  const fs::path dir(dir_text);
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
      if (auto removed = remove_file(target); !removed) {
        return core::Error{fmt::format(fmt::runtime(local_texts::remove_failed), removed.error().text)};
      }
    }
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
  state.model_arch_cache.with([&](auto& cache) { cache.erase(model_name); });
  return core::ok();
}

}  // namespace model
