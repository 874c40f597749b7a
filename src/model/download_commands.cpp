/*
 * Turns a file list, or the sidecars left by an earlier run, into a queue of single-file downloads
 * fetched strictly in sequence, and steers or reports those downloads. A running transfer is
 * reached through its control entry in the application state, a stopped one through its sidecars
 * in the models folder. So pausing only stores a flag, while cancelling stores a flag or, with no
 * control to take it, deletes the files itself. The state query corrects stale statuses, sums the
 * sidecars per model and lays remembered failures on top; each of these steps needs the result of
 * the one before.
 */
#include "model/download_commands.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/log.h"
#include "state/app.h"
#include "state/app_state.h"
#include "model/catalog.h"
#include "model/download_lock.h"
#include "model/log.h"

namespace model {

namespace fs = std::filesystem;

namespace {


core::Error error_with(std::string_view text, std::string_view cause) {
  // The text arrives at run time, so fmt cannot check it while compiling; it may hold one
  // placeholder at most, since a second one would throw.
  return core::Error{fmt::format(fmt::runtime(text), cause)};
}

// Stores the flag into the model's running download; false when none runs.
bool signal_download(state::AppState& state, const std::string& model_name, std::uint8_t flag) {
  return state.model_downloads.with([&](auto& controls) {
    auto it = controls.find(model_name);
    if (it == controls.end()) return false;
    // The flag holds one value, so a later signal replaces an earlier one: a cancel sent after a
    // pause wins if the download has not read the pause yet.
    it->second->flag.store(flag);
    return true;
  });
}

// Fetches the files one after another; the first error ends the run.
core::Task<core::Result<std::string>> fetch_in_order(state::App& app, std::vector<ModelFileDownload> files) {
  std::string last;
  for (auto& file : files) {
    auto pending = download_model_file(app, std::move(file));
    auto fetched = co_await std::move(pending);
    // Pause and cancel come back as errors too, so pausing during file 2 of 3 means file 3 is
    // never requested.
    if (!fetched) co_return std::move(fetched).error();
    last = std::move(*fetched);
  }
  co_return last;
}

// A sidecar whose paths would reach beyond the models folder is not acted on.
bool sidecar_paths_inside(const SidecarFile& sidecar, const fs::path& dir) {
  // Both paths are plain text from a JSON file and could name any place; one stray path is enough
  // to refuse the whole sidecar.
  const bool inside =
      lies_directly_in(sidecar.meta.target_file, dir) && lies_directly_in(sidecar.meta.part_file, dir);
  if (!inside) {
    logger()->warn("忽略指向模型目录之外的下载记录: {}", core::path_text(sidecar.path));
  }
  return inside;
}

// No value means the size is unknown, which differs from a size of 0: the download then accepts a
// target that is present without comparing sizes.
std::optional<std::uint64_t> size_of(const FileSizes& sizes, const std::string& filename) {
  auto it = sizes.find(filename);
  if (it == sizes.end()) return std::nullopt;
  return it->second;
}

// Uses the exists overload that does not throw, so a file that cannot be examined counts as
// absent.
bool any_present(const fs::path& dir, const std::vector<DownloadFileArg>& files) {
  std::error_code ec;
  return std::any_of(files.begin(), files.end(), [&](const DownloadFileArg& f) { return fs::exists(dir / f.filename, ec); });
}

bool any_target_present(const std::vector<SidecarFile>& sidecars, const std::string& model_name, const fs::path& dir) {
  std::error_code ec;
  return std::any_of(sidecars.begin(), sidecars.end(), [&](const SidecarFile& s) {
    // The folder test stands before exists, so a path outside the models folder is never looked up
    // on disk.
    return s.meta.model_name == model_name && lies_directly_in(s.meta.target_file, dir) &&
           fs::exists(s.meta.target_file, ec);
  });
}

}  // namespace

// The name and the list are taken by value: they live in the coroutine frame across each co_await,
// where a caller's reference could dangle. The app is a reference and must outlive the task.
core::Task<core::Result<std::string>> download_model(state::App& app, std::string model_name,
                                                     std::vector<DownloadFileArg> files,
                                                     std::optional<std::string> /*engine_type*/) {
  if (files.empty()) {
    // The 100 is passed as a literal because whole_percent requires a total above 0, and here both
    // byte counts are 0.
    emit_model_download_progress(app, build_download_progress(model_name, "done", 100, 0, 0, std::nullopt, false));
    co_return std::string();
  }
  if (download_running(app.state(), model_name)) {
    co_return core::Error{std::string(download_texts::already_running)};
  }
  const std::string dir_text = models_dir_text(app);
  if (dir_text.empty()) co_return core::Error{std::string(no_models_dir_text)};
  const fs::path dir(dir_text);
  if (auto made = core::create_dirs(dir); !made) {
    co_return error_with(command_texts::create_dir_failed, made.error().text);
  }

  // Every name is checked before anything is fetched, so a bad entry leaves no half model.
  for (const auto& arg : files) {
    if (is_plain_file_name(arg.filename)) continue;
    logger()->warn("拒绝非法的模型文件名: model={} file={}", model_name, core::debug_quoted(arg.filename));
    co_return error_with(command_texts::bad_file_name, arg.filename);
  }
  // Sampled once before the first transfer, so files finished during this run do not change how a
  // later failure in the same run is handled.
  const bool complete = model_complete_on_disk(app, model_name);
  // A file already there is finished only at the catalog's size; a fresh
  // download needs no catalog (its answer gives the size).
  FileSizes sizes;
  if (any_present(dir, files)) {
    auto fetch = fetch_catalog_file_sizes(app, model_name);
    sizes = co_await std::move(fetch);
  }
  std::vector<ModelFileDownload> queue;
  const std::size_t count = files.size();
  for (std::size_t i = 0; i < count; ++i) {
    const DownloadFileArg& arg = files[i];
    ModelFileDownload file;
    file.model_name = model_name;
    file.file_name = arg.filename;
    file.download_url = arg.downloadUrl;
    // This join depends on the name check above: with an absolute right side, operator/ would drop
    // dir altogether.
    file.target = dir / arg.filename;
    file.part = download_part_path(file.target);
    file.meta = download_meta_path(file.target);
    // The index is zero-based and the caption is not: the second of three files, b.gguf, reads "文件
    // 2/3：b.gguf".
    file.label = fmt::format("文件 {}/{}：{}", i + 1, count, arg.filename);
    file.read_arch = arg.role == "main";
    file.keep_state_on_failure = complete;
    file.expected_size = size_of(sizes, arg.filename);
    queue.push_back(std::move(file));
  }
  auto pending = fetch_in_order(app, std::move(queue));
  co_return co_await std::move(pending);
}

// Rebuilds the queue from the sidecars alone, in the order list_sidecars returns them.
core::Task<core::Result<std::string>> resume_model_download(state::App& app, std::string model_name) {
  logger()->info("继续模型下载: {}", model_name);
  if (download_running(app.state(), model_name)) {
    co_return core::Error{std::string(download_texts::already_running)};
  }
  const std::string dir_text = models_dir_text(app);
  if (dir_text.empty()) co_return core::Error{std::string(no_models_dir_text)};
  const fs::path dir(dir_text);
  auto sidecars = list_sidecars(dir);
  if (!sidecars) co_return error_with(command_texts::list_dir_failed, sidecars.error().text);

  FileSizes sizes;
  if (any_target_present(*sidecars, model_name, dir)) {
    auto fetch = fetch_catalog_file_sizes(app, model_name);
    sizes = co_await std::move(fetch);
  }
  std::vector<ModelFileDownload> queue;
  for (const auto& sidecar : *sidecars) {
    const ModelDownloadMeta& meta = sidecar.meta;
    // The name is compared first, so the warning about outside paths is logged only for sidecars
    // of the requested model.
    if (meta.model_name != model_name || !sidecar_paths_inside(sidecar, dir)) continue;
    ModelFileDownload file;
    file.model_name = meta.model_name;
    file.file_name = meta.gguf_filename;
    file.download_url = meta.download_url;
    file.target = meta.target_file;
    file.part = meta.part_file;
    // The path the record was read from, not one derived again from the target.
    file.meta = sidecar.path;
    file.expected_size = size_of(sizes, meta.gguf_filename);
    // A finished file stays; one of another size than the catalog's is not finished.
    if (is_plain_file(file.target) && (!file.expected_size || core::file_size(file.target) == file.expected_size)) {
      // With a catalog size of 4000, a target of 4000 bytes is skipped and one of 1000 bytes is
      // queued. Without a catalog size, a plain file at the target is enough to skip it.
      continue;
    }
    queue.push_back(std::move(file));
  }
  // Reached when the model has no sidecar, and also when each of its sidecars was refused or has a
  // finished target.
  if (queue.empty()) co_return core::Error{std::string(command_texts::nothing_to_resume)};
  auto pending = fetch_in_order(app, std::move(queue));
  co_return co_await std::move(pending);
}

core::Task<core::Result<void>> pause_model_download(state::App& app, std::string model_name) {
  logger()->info("暂停模型下载: {}", model_name);
  if (!signal_download(app.state(), model_name, DownloadControl::pause)) {
    co_return core::Error{std::string(command_texts::nothing_running)};
  }
  // Success means only that the flag was stored. The stop itself shows up later, as the paused
  // outcome of the download command.
  co_return core::ok();
}

core::Task<core::Result<void>> cancel_model_download(state::App& app, std::string model_name) {
  logger()->info("取消模型下载: {}", model_name);
  // While a control exists, nothing is deleted here, because the transfer is still using those
  // files. The cleanup below runs only without one, and its lock test covers writers that this
  // model's control does not show.
  if (signal_download(app.state(), model_name, DownloadControl::cancel)) co_return core::ok();

  const std::string dir_text = models_dir_text(app);
  if (dir_text.empty()) co_return core::Error{std::string(no_models_dir_text)};
  const fs::path dir(dir_text);
  auto sidecars = list_sidecars(dir);
  if (!sidecars) co_return core::Error{std::string(command_texts::list_dir_failed_plain)};

  bool matched = false;
  std::optional<std::string> busy;
  for (const auto& sidecar : *sidecars) {
    if (sidecar.meta.model_name != model_name) continue;
    // Another download (another model naming the file, another client) writes it now.
    if (download_lock_held(download_lock_path(fs::path(sidecar.meta.target_file)))) {
      logger()->info("断点文件正被另一个下载写入，未删除: {}", core::path_text(sidecar.path));
      if (!busy) busy = sidecar.meta.gguf_filename;
      continue;
    }
    matched = true;
    std::error_code ec;
    // Only the partial file depends on this test. The sidecar goes in both cases, since its own
    // path came from listing the folder.
    if (lies_directly_in(sidecar.meta.part_file, dir)) {
      fs::remove(sidecar.meta.part_file, ec);
    } else {
      logger()->warn("下载记录的断点文件不在模型目录内，未删除: {}", core::path_text(sidecar.path));
    }
    // Removed after the partial file: if the process dies between the two, the record still names
    // the leftover and another cancel can find it.
    remove_download_meta(sidecar.path);
  }
  // Otherwise show_kept_failures would bring the model back as failed although its sidecars are
  // gone.
  if (matched) forget_download_failure(app.state(), model_name);
  // A busy file is reported only when no other record matched. With one locked and one free
  // sidecar, the free one is removed, the locked one stays and the command succeeds.
  if (!matched && busy) co_return core::Error{fmt::format(fmt::runtime(download_texts::file_busy), *busy)};
  if (!matched) co_return core::Error{std::string(command_texts::nothing_to_cancel)};
  emit_model_download_progress(app, build_download_progress(model_name, "cancelled", std::nullopt, 0, 0,
                                                            std::nullopt, false));
  co_return core::ok();
}

std::vector<ModelDownloadProgress> summarize_downloads(const std::vector<SidecarFile>& sidecars,
                                                       const std::optional<std::string>& model_name) {
  std::vector<ModelDownloadProgress> entries;
  std::map<std::string, std::size_t> index;
  for (const auto& sidecar : sidecars) {
    const ModelDownloadMeta& meta = sidecar.meta;
    if (model_name && meta.model_name != *model_name) continue;
    // Stores a position rather than a pointer, because push_back may move the entries. The current
    // size is the new entry's position only as long as the push follows at once.
    auto [it, first] = index.try_emplace(meta.model_name, entries.size());
    if (first) {
      ModelDownloadProgress entry;
      entry.modelName = meta.model_name;
      // Stage and message come from the model's first sidecar; later ones add their bytes and can
      // only raise the time and canResume.
      entry.stage = meta.status;
      entry.message = meta.message;
      entry.updatedAt = meta.updated_at;
      entries.push_back(std::move(entry));
    }
    ModelDownloadProgress& entry = entries[it->second];
    entry.downloadedBytes += meta.downloaded_bytes;
    entry.totalBytes += meta.expected_total_bytes;
    if (meta.updated_at > entry.updatedAt) entry.updatedAt = meta.updated_at;
    if (meta.status == meta_status::paused) entry.canResume = true;
  }
  for (auto& entry : entries) {
    // Bytes are summed before dividing, so large files weigh more: 100 of 100 and 0 of 900 give 10
    // percent, not 50. With a total of 0 the percent stays unset.
    if (entry.totalBytes > 0) entry.percent = whole_percent(entry.downloadedBytes, entry.totalBytes);
  }
  return entries;
}

core::Task<core::Result<nlohmann::ordered_json>> get_model_download_state(state::App& app,
                                                                          std::optional<std::string> model_name) {
  const std::string dir_text = models_dir_text(app);
  std::error_code ec;
  // A folder that is not set or does not exist yet means no downloads, so the answer is an empty
  // array and not an error.
  if (dir_text.empty() || !fs::exists(dir_text, ec)) co_return nlohmann::ordered_json::array();
  auto sidecars = list_sidecars(dir_text);
  if (!sidecars) co_return error_with(command_texts::list_dir_failed, sidecars.error().text);
  const auto running = [&app](const std::string& name) { return download_running(app.state(), name); };
  // Has to come before the summary, which derives canResume from the paused status.
  pause_abandoned_downloads(*sidecars, running);
  auto entries = summarize_downloads(*sidecars, model_name);
  const auto failures = app.state().model_download_failures.get();
  show_kept_failures(entries, failures, model_name, running);
  co_return core::json::to_json(entries);
}

void show_kept_failures(std::vector<ModelDownloadProgress>& entries,
                        const std::map<std::string, state::ModelDownloadFailure>& failures,
                        const std::optional<std::string>& model_name,
                        const std::function<bool(const std::string&)>& running) {
  for (const auto& [name, failure] : failures) {
    // A running model is skipped so that a failure of an earlier attempt does not hide the live
    // one.
    if ((model_name && name != *model_name) || running(name)) continue;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.modelName == name; });
    if (it == entries.end()) {
      ModelDownloadProgress entry;
      entry.modelName = name;
      entry.downloadedBytes = failure.downloaded_bytes;
      entry.totalBytes = failure.total_bytes;
      if (entry.totalBytes > 0) entry.percent = whole_percent(entry.downloadedBytes, entry.totalBytes);
      // Inserting may reallocate and invalidate the old iterator, so it is replaced by the one for
      // the new entry.
      it = entries.insert(entries.end(), std::move(entry));
    }
    // Applies to found and new entries alike. A model its sidecars show as paused at 500 of 2000
    // bytes keeps its 25 percent but becomes failed and not resumable.
    it->stage = std::string(meta_status::failed);
    it->message = failure.message;
    it->canResume = false;
    // A new entry starts at 0 and so takes the failure's time; an existing one never moves
    // backwards.
    it->updatedAt = std::max(it->updatedAt, failure.updated_at);
  }
}

void pause_abandoned_downloads(std::vector<SidecarFile>& sidecars,
                               const std::function<bool(const std::string&)>& running) {
  for (auto& sidecar : sidecars) {
    ModelDownloadMeta& meta = sidecar.meta;
    // The test is per model, not per file: while one file of a model transfers, a leftover
    // "downloading" record of another of its files keeps its status.
    if (meta.status == meta_status::downloading && !running(meta.model_name)) {
      meta.status = std::string(meta_status::paused);
    }
  }
}

}  // namespace model
