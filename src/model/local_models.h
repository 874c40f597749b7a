#pragma once

// The commands on the models folder: the local GGUF models with their sizes
// (picked by model_files.h), and deleting one model's files once the model is
// neither loaded nor downloading.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace state { class App; }

namespace model {

namespace local_texts {
inline constexpr std::string_view model_loaded = "模型正在加载，请先卸载后再删除";
inline constexpr std::string_view model_downloading = "模型正在下载，请先暂停或取消下载";
inline constexpr std::string_view remove_failed = "删除模型文件失败: {}";
inline constexpr std::string_view nothing_found = "未找到可删除的本地模型文件";
inline constexpr std::string_view file_in_use = "文件 {} 正被已加载的模型 {} 使用，请先卸载该模型后再删除";
}  // namespace local_texts

// The name of a loaded model (a registered engine instance) whose engine uses
// the file of the models folder, under whatever name the file is asked for; a
// llama model without a main file uses "{model}.gguf". None when no model
// uses it.
std::optional<std::string> model_using_file(state::App& app, std::string_view file_name);

// The rows of the configured models folder, in no particular order.
nlohmann::ordered_json list_models(state::App& app);

// Removes each named file with its partial file and sidecar. Names that are
// not plain file names are skipped. Refuses a loaded or downloading model,
// and any file that a loaded model (under whatever name) uses or that a
// download writes now; a refusal removes nothing.
core::Result<void> delete_local_model(state::App& app, std::string model_name, std::vector<std::string> files);

}  // namespace model
