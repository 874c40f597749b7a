#pragma once

// What lies in the models folder: the local GGUF models with their sizes, and
// deleting one model's files once it is neither loaded nor downloading.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"

namespace state { class App; }

namespace model {

namespace local_texts {
inline constexpr std::string_view model_loaded = "模型正在加载，请先卸载后再删除";
inline constexpr std::string_view model_downloading = "模型正在下载，请先暂停或取消下载";
inline constexpr std::string_view remove_failed = "删除模型文件失败: {}";
inline constexpr std::string_view nothing_found = "未找到可删除的本地模型文件";
}  // namespace local_texts

// File name to size in whole MiB, for the regular files directly in the
// folder whose names are valid UTF-8. Never fails: an empty text or a folder
// that cannot be listed gives an empty map.
std::map<std::string, std::uint64_t> scan_local_model_sizes(std::string_view models_dir);

// One row of list_models.
struct LocalModelRow {
  std::string name;   // the file name without its trailing ".gguf"s
  std::uint64_t sizeMb = 0;
  bool loaded = false;
  bool operator==(const LocalModelRow&) const = default;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("LocalModelEntry", field("name", &LocalModelRow::name), field("sizeMb", &LocalModelRow::sizeMb),
                  field("loaded", &LocalModelRow::loaded));
  }
};

// The GGUF models of a listing: names ending in ".gguf" (any case) that do not
// start with "mmproj-" (any case); loaded when the name equals loaded_model.
std::vector<LocalModelRow> pick_local_gguf_rows(const std::map<std::string, std::uint64_t>& listing,
                                                const std::optional<std::string>& loaded_model);

// The rows of the configured models folder, in no particular order.
nlohmann::ordered_json list_models(state::App& app);

// Removes each named file with its partial file and sidecar. Names that are
// not plain file names are skipped. Refuses a loaded or downloading model.
core::Result<void> delete_local_model(state::App& app, std::string model_name, std::vector<std::string> files);

}  // namespace model
