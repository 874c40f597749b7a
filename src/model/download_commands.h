#pragma once

// The commands that download whole models, one file after another, and that
// pause, cancel, continue and report those downloads. What outlives a command
// is the running download's control entry, the partial files and the
// sidecars in the models folder.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "model/download.h"
#include "model/model_files.h"
#include "model/models_dir.h"

namespace state {
class App;
struct ModelDownloadFailure;
}  // namespace state

namespace model {

namespace command_texts {
inline constexpr std::string_view create_dir_failed = "创建模型目录失败: {}";
inline constexpr std::string_view list_dir_failed = "读取模型目录失败: {}";
inline constexpr std::string_view list_dir_failed_plain = "读取模型目录失败";
inline constexpr std::string_view nothing_to_resume = "未找到可续传任务，请重新点击下载";
inline constexpr std::string_view nothing_running = "该模型当前没有进行中的下载任务";
inline constexpr std::string_view nothing_to_cancel = "未找到可取消的下载任务";
inline constexpr std::string_view bad_file_name = "非法的模型文件名: {}";
}  // namespace command_texts

// Fetches the files in the given order; the first error (the pause and cancel
// outcomes included) ends the command, files finished before it stay. Resolves
// to the last target path, "" for no files. engine_type is accepted, unused.
// For a model complete on disk (model_complete_on_disk) a failed new file
// leaves no partial file or sidecar, so its download state stays empty.
core::Task<core::Result<std::string>> download_model(state::App& app, std::string model_name,
                                                     std::vector<DownloadFileArg> files,
                                                     std::optional<std::string> engine_type);

// Continues every file of the model that has a sidecar and no finished file.
core::Task<core::Result<std::string>> resume_model_download(state::App& app, std::string model_name);

// Asks the running download to pause at its next body piece.
core::Task<core::Result<void>> pause_model_download(state::App& app, std::string model_name);

// Asks the running download to cancel; without one, removes the model's
// partial files and sidecars.
core::Task<core::Result<void>> cancel_model_download(state::App& app, std::string model_name);

// One ModelDownloadProgress per model with sidecars (only model_name when
// given); reads only.
core::Task<core::Result<nlohmann::ordered_json>> get_model_download_state(state::App& app,
                                                                          std::optional<std::string> model_name);

// A sidecar that says "downloading" while no transfer of its model runs was
// left by a process that died or by a write that failed (a full disk): it
// reads as paused, so the page offers to resume it. Changes the list only.
void pause_abandoned_downloads(std::vector<SidecarFile>& sidecars,
                               const std::function<bool(const std::string&)>& running);

// A failure kept in memory (state::ModelDownloadFailure) overrides what the
// sidecars say of a model that no transfer runs for: its record on disk may
// not have been written. A model without sidecars gets an entry of its own.
void show_kept_failures(std::vector<ModelDownloadProgress>& entries,
                        const std::map<std::string, state::ModelDownloadFailure>& failures,
                        const std::optional<std::string>& model_name,
                        const std::function<bool(const std::string&)>& running);

// The summary entries of those sidecars, grouped by model in first-seen order.
std::vector<ModelDownloadProgress> summarize_downloads(const std::vector<SidecarFile>& sidecars,
                                                       const std::optional<std::string>& model_name);

}  // namespace model
