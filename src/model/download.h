#pragma once

// Downloading one file of a model into the models folder: probe, resume of a
// partial file, streaming to "<file>.part" with a sidecar, progress events,
// pause and cancel through the model's DownloadControl, and the move into
// place once the body is complete.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state {
class App;
struct AppState;
}  // namespace state

namespace model {

// The run/pause/cancel flag of one running download. The download reads it
// once per received body piece; the pause and cancel commands store into it.
struct DownloadControl {
  static constexpr std::uint8_t run = 0;
  static constexpr std::uint8_t pause = 1;
  static constexpr std::uint8_t cancel = 2;
  std::atomic<std::uint8_t> flag{run};
  // Set when the client exits: the transfer stops within about a second, even
  // while no data flows, and leaves its files as a crash would.
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
};
using DownloadControlPtr = std::shared_ptr<DownloadControl>;

namespace download_texts {
// Outcomes rather than failures: the front end shows no error for them.
inline constexpr std::string_view paused = "下载已暂停，可点击继续";
inline constexpr std::string_view cancelled = "下载已取消";
// A second download of a model whose download is still running.
inline constexpr std::string_view already_running = "该模型已有进行中的下载任务，请勿重复下载";
inline constexpr std::string_view bad_path = "模型路径包含非法字符";
// Another download (another model naming the same file, or another client in
// this home) writes the file now.
inline constexpr std::string_view file_busy = "文件 {} 正在被另一个下载任务写入，请等待其完成后再试";
// A file of another size than the catalog's that a loaded model still uses.
inline constexpr std::string_view file_in_use = "文件 {} 正被已加载的模型 {} 使用，请先卸载该模型后再重新下载";
}  // namespace download_texts

inline constexpr std::string_view progress_event = "model-download-progress";

// The payload of "model-download-progress".
struct ModelDownloadProgress {
  std::string modelName;
  std::string stage;  // downloading, resuming, paused, cancelled, done, error
  std::optional<std::uint8_t> percent;
  std::uint64_t downloadedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::optional<std::string> message;
  bool canResume = false;
  std::int64_t updatedAt = 0;

  bool operator==(const ModelDownloadProgress&) const = default;

  static constexpr auto json_record() {
    using namespace core::json;
    using P = ModelDownloadProgress;
    return record("ModelDownloadProgress", field("modelName", &P::modelName), field("stage", &P::stage),
                  field("percent", &P::percent), field("downloadedBytes", &P::downloadedBytes),
                  field("totalBytes", &P::totalBytes), field("message", &P::message),
                  field("canResume", &P::canResume), field("updatedAt", &P::updatedAt));
  }
};

// Whole percent of done in total (total > 0), at most 100.
std::uint8_t whole_percent(std::uint64_t done, std::uint64_t total);

// Unix time in seconds.
std::int64_t unix_now();

// A payload stamped with the current time.
ModelDownloadProgress build_download_progress(std::string model_name, std::string_view stage,
                                              std::optional<std::uint8_t> percent, std::uint64_t downloaded,
                                              std::uint64_t total, std::optional<std::string> message,
                                              bool can_resume);
void emit_model_download_progress(state::App& app, const ModelDownloadProgress& progress);

// Registers a new control (flag run) under the model name; null when the model
// already has one, i.e. another download of it is running.
DownloadControlPtr register_download_control(state::AppState& state, const std::string& model_name);
// Removes the model's entry while it is still this control.
void unregister_download_control(state::AppState& state, const std::string& model_name,
                                 const DownloadControlPtr& control);
// Drops the failure kept in memory for the model (a new attempt, a cancel).
void forget_download_failure(state::AppState& state, const std::string& model_name);
// True while a download of the model holds a control.
bool download_running(state::AppState& state, const std::string& model_name);
// Stops every running transfer without touching its partial file or sidecar,
// so that exit does not wait for them; a later resume continues each.
void abandon_downloads(state::AppState& state);

// What the caller hands over for one file.
struct ModelFileDownload {
  std::string model_name;
  std::string file_name;
  std::string download_url;
  std::filesystem::path target;
  std::filesystem::path part;
  std::filesystem::path meta;
  std::optional<std::string> label;  // caption of the progress events
  bool read_arch = false;            // the model's main file: cache its GGUF header afterwards
  // The model is complete on disk: a failure of a file that had no partial
  // file or sidecar before removes what the attempt left, so the model's
  // download state stays as it was (none) instead of "failed".
  bool keep_state_on_failure = false;
  // The size the catalog gives the file: a target of another size is not
  // finished and is fetched again.
  std::optional<std::uint64_t> expected_size;
};

// The HTTP time limit of each request, from its start to the end of its body.
std::chrono::milliseconds download_time_limit();

// Downloads the file (the transfer runs on the blocking pool) and resolves to
// the target path as text, or an error text; download_texts::paused and
// ::cancelled are the two outcomes of a pause and a cancel. A target that is
// already present (at expected_size, when given) is reported done without any
// request. One download at a time writes a file, whichever model names it
// (download_lock.h); a second one is refused with download_texts::file_busy.
core::Task<core::Result<std::string>> download_model_file(state::App& app, ModelFileDownload file);

// The same, blocking the calling thread.
core::Result<std::string> download_model_file_blocking(state::App& app, const ModelFileDownload& file);

}  // namespace model
