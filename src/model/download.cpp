#include "model/download.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_transfer.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "model/download_lock.h"
#include "model/download_sidecar.h"
#include "model/gguf.h"
#include "model/local_models.h"
#include "model/models_dir.h"
#include "state/app.h"
#include "state/app_state.h"
#include "model/log.h"

namespace model {

namespace fs = std::filesystem;
namespace http = core::http;
namespace transfer = core::transfer;

namespace {


constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
// Without a known size, progress is written and reported once per this many bytes.
constexpr std::uint64_t unsized_progress_step = 4 * 1024 * 1024;

namespace stage {
constexpr std::string_view downloading = "downloading";
constexpr std::string_view resuming = "resuming";
constexpr std::string_view paused = "paused";
constexpr std::string_view cancelled = "cancelled";
constexpr std::string_view done = "done";
constexpr std::string_view error = "error";
}  // namespace stage

std::uint64_t times_hundred(std::uint64_t n) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return n > max / 100 ? max : n * 100;
}

// The text of a 4xx/5xx answer: names the status and the address (its query
// hidden, since file addresses may carry signatures).
std::string status_error_text(long status, std::string_view reason, std::string_view url) {
  return fmt::format("{}（{}）", http::status_words(status, reason), core::redact_query(url));
}

http::Request base_request(std::string method, const std::string& url, const DownloadControl& control) {
  http::Request r;
  r.method = std::move(method);
  r.url = url;
  // identity: the bytes on disk must be the file itself, and ranges count them.
  r.headers = {{"User-Agent", std::string(user_agent)}, {"Accept", "*/*"}, {"Accept-Encoding", "identity"}};
  r.follow_redirects = true;
  r.max_redirects = 10;
  r.total_timeout = download_time_limit();
  r.cancel = control.abandon;
  r.receive_buffer_bytes = 512 * 1024;
  return r;
}

std::uint64_t size_or_zero(const fs::path& path) { return core::file_size(path).value_or(0); }

ModelDownloadMeta fresh_meta(const ModelFileDownload& file) {
  ModelDownloadMeta meta;
  meta.model_name = file.model_name;
  meta.gguf_filename = file.file_name;
  meta.download_url = file.download_url;
  meta.target_file = stored_path_text(file.target);
  meta.part_file = stored_path_text(file.part);
  return meta;
}

// How a transfer ended.
struct Outcome {
  enum class Kind { done, paused, cancelled, failed, abandoned };
  Kind kind = Kind::failed;
  std::string text;  // the target path when done, else the text returned

  static Outcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

// One call of the download, from the probe to the move into place.
class FileTransfer {
 public:
  FileTransfer(state::App& app, const ModelFileDownload& file, DownloadControl& control)
      : app_(app), file_(file), control_(control) {}

  Outcome run() {
    start_record();
    probe();
    if (control_.abandon->load()) return Outcome{Outcome::Kind::abandoned, "download abandoned at exit"};
    downloaded_ = size_or_zero(file_.part);
    meta_.downloaded_bytes = downloaded_;
    if (auto w = write_download_meta(file_.meta, meta_); !w) return Outcome::failed(w.error().text);

    resuming_ = downloaded_ > 0;
    if (resuming_) {
      emit(stage::resuming, std::nullopt, downloaded_, meta_.expected_total_bytes, file_.label, true);
    } else {
      emit(stage::downloading, 0, 0, meta_.expected_total_bytes, file_.label, false);
    }

    auto sent = send();
    if (range_refused_) {
      if (auto restart = start_over(); !restart) return Outcome::failed(restart.error().text);
      sent = send();
    }

    if (stopped_) return std::move(*stopped_);
    // A file already in place is done, exit or not.
    if (sent.end != transfer::Outcome::End::done && control_.abandon->load()) {
      return Outcome{Outcome::Kind::abandoned, "download abandoned at exit"};
    }
    return ended(sent);
  }

 private:
  transfer::Outcome send() {
    transfer::Plan plan{file_.part, file_.target, transfer::Validators{meta_.etag, meta_.last_modified}, true};
    plan.refuse_links = true;
    transfer::Hooks hooks;
    hooks.check_head = [this](const http::Response& head, std::uint64_t) { return check_head(head); };
    hooks.on_start = [this](const transfer::Start& start) { return on_start(start); };
    hooks.keep_going = [this] { return keep_going(); };
    hooks.on_written = [this](std::size_t piece, std::uint64_t size) { return on_written(piece, size); };
    return transfer::run(base_request("GET", file_.download_url, control_), plan, std::move(hooks));
  }

  // The partial file reaches past the server's file (416 to its range): its
  // bytes cannot be the file's, so they go and the file comes whole, once.
  core::Result<void> start_over() {
    logger()->info("断点越界（416），弃断点从头下载: model={} file={} bytes={}", file_.model_name, file_.file_name,
                   downloaded_);
    range_refused_ = false;
    resuming_ = false;
    std::error_code ec;
    fs::remove(file_.part, ec);
    downloaded_ = 0;
    meta_.downloaded_bytes = 0;
    meta_.etag.reset();
    meta_.last_modified.reset();
    meta_.updated_at = unix_now();
    if (auto w = write_download_meta(file_.meta, meta_); !w) return w;
    emit(stage::downloading, 0, 0, meta_.expected_total_bytes, file_.label, false);
    return core::ok();
  }

  void start_record() {
    if (auto existing = read_download_meta(file_.meta)) meta_ = std::move(*existing);
    else meta_ = fresh_meta(file_);
    meta_.download_url = file_.download_url;
    meta_.status = meta_status::downloading;
    meta_.message = file_.label;
    meta_.updated_at = unix_now();
  }

  // Learns the size; any trouble is left to the GET. Its validators stay out
  // of the record: they describe the server's file, not the partial bytes,
  // which only the answer that brings bytes may vouch for.
  void probe() {
    auto head = http::perform(base_request("HEAD", file_.download_url, control_));
    if (!head || head->status < 200 || head->status > 299) return;
    if (auto length = http::content_length(head->headers)) meta_.expected_total_bytes = *length;
  }

  bool check_head(const http::Response& head) {
    const long status = head.status;
    if (resuming_ && status == 416) {
      range_refused_ = true;
      return false;
    }
    if (status >= 400 && status <= 599) {
      return stop(Outcome::failed("下载地址不可用: " + status_error_text(status, head.reason, file_.download_url)));
    }
    if (resuming_ && status != 206) {
      if (status != 200) return stop(Outcome::failed("服务器不支持断点续传，请取消后重新下载"));
      logger()->info("服务器返回完整文件，从头下载: model={} file={}", file_.model_name, file_.file_name);
      resuming_ = false;
    }
    return true;
  }

  // The partial file holds only the bytes this answer continues: the record
  // now says so, before the first new byte.
  bool on_start(const transfer::Start& start) {
    downloaded_ = start.offset;
    total_ = start.status == 206 ? downloaded_ + start.length.value_or(0)
                                 : start.length.value_or(meta_.expected_total_bytes);
    meta_.downloaded_bytes = downloaded_;
    meta_.expected_total_bytes = total_;
    meta_.etag = start.validators.etag;
    meta_.last_modified = start.validators.last_modified;
    if (auto w = write_download_meta(file_.meta, meta_); !w) return stop(Outcome::failed(w.error().text));
    last_percent_ = total_ > 0 ? whole_percent(downloaded_, total_) : 0;
    return true;
  }

  bool keep_going() {
    const std::uint8_t flag = control_.flag.load();
    if (flag == DownloadControl::pause) return pause();
    if (flag == DownloadControl::cancel) return cancel();
    return true;
  }

  bool on_written(std::size_t piece, std::uint64_t size) {
    downloaded_ = size;
    meta_.downloaded_bytes = downloaded_;
    meta_.updated_at = unix_now();
    const std::string_view now_stage = resuming_ ? stage::resuming : stage::downloading;
    if (total_ > 0) {
      const std::uint8_t p = whole_percent(downloaded_, total_);
      if (p <= last_percent_) return true;
      last_percent_ = p;
      if (auto w = write_download_meta(file_.meta, meta_); !w) return stop(Outcome::failed(w.error().text));
      emit(now_stage, p, downloaded_, total_, file_.label, true);
    } else if (downloaded_ % unsized_progress_step < piece) {
      if (auto w = write_download_meta(file_.meta, meta_); !w) return stop(Outcome::failed(w.error().text));
      emit(now_stage, std::nullopt, downloaded_, 0, file_.label, true);
    }
    return true;
  }

  // The piece in hand is dropped unwritten, so the sidecar's count is the
  // partial file's size.
  bool pause() {
    meta_.status = meta_status::paused;
    meta_.downloaded_bytes = downloaded_;
    meta_.updated_at = unix_now();
    if (auto w = write_download_meta(file_.meta, meta_); !w) return stop(Outcome::failed(w.error().text));
    std::optional<std::uint8_t> percent;
    if (total_ > 0) percent = whole_percent(downloaded_, total_);
    emit(stage::paused, percent, downloaded_, total_, std::nullopt, true);
    logger()->info("模型下载已暂停: model={} file={} bytes={}", file_.model_name, file_.file_name, downloaded_);
    return stop(Outcome{Outcome::Kind::paused, std::string(download_texts::paused)});
  }

  bool cancel() {
    std::error_code ec;
    fs::remove(file_.part, ec);
    remove_download_meta(file_.meta);
    emit(stage::cancelled, std::nullopt, 0, total_, std::nullopt, false);
    logger()->info("模型下载已取消: model={} file={}", file_.model_name, file_.file_name);
    return stop(Outcome{Outcome::Kind::cancelled, std::string(download_texts::cancelled)});
  }

  bool stop(Outcome outcome) {
    stopped_ = std::move(outcome);
    return false;
  }

  Outcome ended(const transfer::Outcome& sent) {
    using End = transfer::Outcome::End;
    switch (sent.end) {
      case End::done: return finish();
      case End::http_failed: return Outcome::failed((sent.started ? "下载流异常: " : "下载失败: ") + sent.text);
      case End::short_body: return Outcome::failed("下载流异常: " + sent.text);
      case End::open_failed:
        return Outcome::failed((sent.appended ? "打开断点文件失败: " : "创建临时文件失败: ") + sent.text);
      case End::write_failed:
      case End::sync_failed: return Outcome::failed("写入模型文件失败: " + sent.text);
      case End::rename_failed: return Outcome::failed("落盘模型文件失败: " + sent.text);
      case End::stopped: break;
    }
    return Outcome::failed("下载失败: " + sent.text);
  }

  // The file is in place.
  Outcome finish() {
    remove_download_meta(file_.meta);
    const std::uint64_t size = core::file_size(file_.target).value_or(downloaded_);
    emit(stage::done, 100, size, total_ == 0 ? size : total_, std::nullopt, false);
    logger()->info("模型文件下载完成: model={} file={} bytes={}", file_.model_name, file_.file_name, size);
    if (!core::is_valid_utf8(file_.target.native())) return Outcome::failed(std::string(download_texts::bad_path));
    return Outcome{Outcome::Kind::done, file_.target.native()};
  }

  void emit(std::string_view stage, std::optional<std::uint8_t> percent, std::uint64_t downloaded,
            std::uint64_t total, const std::optional<std::string>& message, bool can_resume) {
    emit_model_download_progress(
        app_, build_download_progress(file_.model_name, stage, percent, downloaded, total, message, can_resume));
  }

  state::App& app_;
  const ModelFileDownload& file_;
  DownloadControl& control_;
  ModelDownloadMeta meta_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_ = 0;
  std::uint8_t last_percent_ = 0;
  bool resuming_ = false;
  bool range_refused_ = false;
  std::optional<Outcome> stopped_;
};

// After a failure the sidecar says "failed" with the error, so that the state
// query shows it and a resume picks the partial file up.
void record_failure(state::App& app, const ModelFileDownload& file, const std::string& error) {
  const std::uint64_t part_size = size_or_zero(file.part);
  ModelDownloadMeta meta;
  if (auto existing = read_download_meta(file.meta)) {
    meta = std::move(*existing);
  } else {
    meta = fresh_meta(file);
    meta.downloaded_bytes = part_size;
  }
  meta.status = meta_status::failed;
  meta.message = error;
  meta.updated_at = unix_now();
  app.state().model_download_failures.with([&](auto& failures) {
    failures[file.model_name] = state::ModelDownloadFailure{error, part_size, meta.expected_total_bytes, meta.updated_at};
  });
  if (auto written = write_download_meta(file.meta, meta); !written) {
    logger()->warn("下载失败记录未能写入，失败状态仅保存在内存中: model={}: {}", file.model_name, written.error().text);
  }
  emit_model_download_progress(app, build_download_progress(file.model_name, stage::error, std::nullopt, part_size,
                                                            meta.expected_total_bytes, error, false));
}

// A model complete on disk keeps no record of a failed extra file: what the
// attempt left goes, and only the event tells of the failure.
void forget_failure(state::App& app, const ModelFileDownload& file, const std::string& error) {
  std::error_code ec;
  fs::remove(file.part, ec);
  remove_download_meta(file.meta);
  emit_model_download_progress(app, build_download_progress(file.model_name, stage::error, std::nullopt, 0, 0, error,
                                                            false));
}

bool leaves_trace(const ModelFileDownload& file) {
  std::error_code ec;
  return fs::exists(file.part, ec) || fs::exists(file.meta, ec);
}

// A link under the model's name is not the model file: it is never taken as done.
bool target_present(const ModelFileDownload& file) { return is_plain_file(file.target); }

// The models folder may be shared with other accounts: a link under one of
// the names the download writes or locks would lead its writes elsewhere, so
// none is followed. Each link goes; only the names in the folder are touched.
void remove_planted_links(const ModelFileDownload& file) {
  for (const fs::path& name : {file.target, file.part, file.meta}) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(name, ec))) continue;
    fs::remove(name, ec);
    logger()->warn("模型目录中的链接已移除，不跟随: {}{}", core::debug_path(name), ec ? " (" + ec.message() + ")" : "");
  }
}

// Present, and of the catalog's size where it gives one.
bool target_complete(const ModelFileDownload& file) {
  if (!target_present(file)) return false;
  return !file.expected_size || core::file_size(file.target) == file.expected_size;
}

// A target already present counts as done: no request, no header read.
core::Result<std::string> report_present(state::App& app, const ModelFileDownload& file) {
  const std::uint64_t size = size_or_zero(file.target);
  remove_download_meta(file.meta);
  forget_download_failure(app.state(), file.model_name);
  emit_model_download_progress(
      app, build_download_progress(file.model_name, stage::done, 100, size, size, std::nullopt, false));
  if (!core::is_valid_utf8(file.target.native())) return core::Error{std::string(download_texts::bad_path)};
  return file.target.native();
}

// Refused before anything of the file was touched: its partial file and
// sidecar (another download's, maybe) stay as they are.
core::Result<std::string> refuse(state::App& app, const ModelFileDownload& file, std::string text) {
  emit_model_download_progress(
      app, build_download_progress(file.model_name, stage::error, std::nullopt, 0, 0, text, false));
  return core::Error{std::move(text)};
}

// Its sidecar describes this file at this size and can prove the version of
// the bytes (If-Range), so a shorter target may continue from its end.
bool sidecar_vouches_for(const ModelFileDownload& file, std::uint64_t expected) {
  const auto meta = read_download_meta(file.meta);
  return meta && meta->gguf_filename == file.file_name && meta->expected_total_bytes == expected &&
         (meta->etag || meta->last_modified);
}

// A target of another size than the catalog's is not the file. Shorter, with
// a sidecar that vouches for its bytes and no partial file of its own, it
// becomes the partial file and is resumed; otherwise it goes and the file is
// fetched from the start (or from a partial file already there).
void set_aside_wrong_size_target(const ModelFileDownload& file) {
  const std::uint64_t size = size_or_zero(file.target);
  const std::uint64_t expected = file.expected_size.value_or(0);
  const bool resumable = size < expected && size_or_zero(file.part) == 0 && sidecar_vouches_for(file, expected);
  logger()->warn("模型文件大小与目录不符，重新下载: model={} file={} bytes={} expected={} resume={}", file.model_name,
                 file.file_name, size, expected, resumable);
  std::error_code ec;
  if (resumable) {
    fs::rename(file.target, file.part, ec);
    if (!ec) return;
  }
  fs::remove(file.target, ec);
  if (ec) logger()->warn("旧模型文件未能删除: {}: {}", core::debug_path(file.target), ec.message());
}

void cache_arch(state::App& app, const ModelFileDownload& file) {
  auto arch = read_gguf_header(file.target);
  if (!arch) {
    logger()->debug("gguf header of {} not read: {}", core::debug_path(file.target), arch.error().text);
    return;
  }
  app.state().model_arch_cache.with([&](auto& cache) { cache[file.model_name] = *arch; });
}

}  // namespace

std::uint8_t whole_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const std::uint64_t p = times_hundred(done) / total;
  return static_cast<std::uint8_t>(p > 100 ? 100 : p);
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

ModelDownloadProgress build_download_progress(std::string model_name, std::string_view stage,
                                              std::optional<std::uint8_t> percent, std::uint64_t downloaded,
                                              std::uint64_t total, std::optional<std::string> message,
                                              bool can_resume) {
  return ModelDownloadProgress{std::move(model_name), std::string(stage), percent, downloaded, total,
                               std::move(message), can_resume, unix_now()};
}

void emit_model_download_progress(state::App& app, const ModelDownloadProgress& progress) {
  app.emit(progress_event, nlohmann::json(core::json::to_json(progress)));
}

DownloadControlPtr register_download_control(state::AppState& state, const std::string& model_name) {
  return state.model_downloads.with([&](auto& controls) -> DownloadControlPtr {
    if (controls.count(model_name)) return nullptr;
    auto control = std::make_shared<DownloadControl>();
    controls.emplace(model_name, control);
    return control;
  });
}

void unregister_download_control(state::AppState& state, const std::string& model_name,
                                 const DownloadControlPtr& control) {
  state.model_downloads.with([&](auto& controls) {
    auto it = controls.find(model_name);
    if (it != controls.end() && it->second == control) controls.erase(it);
  });
}

void forget_download_failure(state::AppState& state, const std::string& model_name) {
  state.model_download_failures.with([&](auto& failures) { failures.erase(model_name); });
}

void abandon_downloads(state::AppState& state) {
  state.model_downloads.with([](auto& controls) {
    for (auto& [name, control] : controls) control->abandon->store(true);
  });
}

bool download_running(state::AppState& state, const std::string& model_name) {
  return state.model_downloads.with([&](const auto& controls) { return controls.count(model_name) != 0; });
}

std::chrono::milliseconds download_time_limit() { return core::scaled(std::chrono::seconds(1800)); }

core::Result<std::string> download_model_file_blocking(state::App& app, const ModelFileDownload& file) {
  if (target_complete(file)) return report_present(app, file);

  auto taken = DownloadLock::try_take(download_lock_path(file.target));
  if (!taken) return refuse(app, file, "创建临时文件失败: " + taken.error().text);
  if (!*taken) {
    logger()->warn("模型文件正被另一个下载写入，拒绝同时下载: model={} file={}", file.model_name, file.file_name);
    return refuse(app, file, fmt::format(fmt::runtime(download_texts::file_busy), file.file_name));
  }
  remove_planted_links(file);
  // The writer that held the file may just have finished it.
  if (target_complete(file)) return report_present(app, file);
  if (target_present(file)) {
    if (auto user = model_using_file(app, file.file_name)) {
      return refuse(app, file, fmt::format(fmt::runtime(download_texts::file_in_use), file.file_name, *user));
    }
    set_aside_wrong_size_target(file);
  }

  auto control = register_download_control(app.state(), file.model_name);
  if (!control) {
    logger()->warn("模型下载已在进行中，拒绝重复下载: model={}", file.model_name);
    return core::Error{std::string(download_texts::already_running)};
  }
  forget_download_failure(app.state(), file.model_name);
  logger()->info("下载模型文件: model={} file={} url={}", file.model_name, file.file_name,
                 core::redact_query(file.download_url));
  const bool forget_on_failure = file.keep_state_on_failure && !leaves_trace(file);
  Outcome outcome;
  {
    FileTransfer transfer(app, file, *control);
    outcome = transfer.run();
  }
  if (outcome.kind == Outcome::Kind::abandoned) {
    logger()->info("模型下载随退出中止，可稍后继续: model={} file={}", file.model_name, file.file_name);
  } else if (outcome.kind == Outcome::Kind::failed) {
    logger()->warn("模型文件下载失败: model={} file={}: {}", file.model_name, file.file_name, outcome.text);
    if (forget_on_failure) forget_failure(app, file, outcome.text);
    else record_failure(app, file, outcome.text);
  }
  unregister_download_control(app.state(), file.model_name, control);
  if (outcome.kind != Outcome::Kind::done) return core::Error{std::move(outcome.text)};
  if (file.read_arch) cache_arch(app, file);
  return std::move(outcome.text);
}

core::Task<core::Result<std::string>> download_model_file(state::App& app, ModelFileDownload file) {
  auto job = [&app, file = std::move(file)] { return download_model_file_blocking(app, file); };
  co_return co_await app.runtime().spawn_blocking(std::move(job));
}

}  // namespace model
