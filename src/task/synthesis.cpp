#include "task/synthesis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/http.h"
#include "core/text.h"
#include "earnings/launch_params.h"
#include "engine/scratch.h"
#include "platform/unique_fd.h"
#include "state/app.h"
#include "task/log.h"

namespace task {

namespace fs = std::filesystem;

namespace synthesis_detail {

using namespace std::chrono_literals;

constexpr std::chrono::seconds reference_fetch_limit{120};
constexpr std::chrono::seconds upload_limit{120};
constexpr std::uint64_t default_synthesis_timeout_secs = 330;
constexpr std::uint64_t synthesis_timeout_margin_secs = 30;
constexpr std::size_t upload_body_excerpt_chars = 200;

std::string missing_synthesis_text(engine::EngineKind kind) {
  return fmt::format("引擎 {} 不支持语音合成（模型行引擎类型配错）", engine::engine_display_name(kind));
}

std::string status_words(long status) {
  const auto phrase = core::http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The reference image's task file: removed however the run ends, also when
// the run is dropped.
class ReferenceFile {
 public:
  ReferenceFile() = default;
  ReferenceFile(const ReferenceFile&) = delete;
  ReferenceFile& operator=(const ReferenceFile&) = delete;
  ~ReferenceFile() { remove_file_if_set(path_); }

  void set(fs::path path) { path_ = std::move(path); }
  const std::optional<fs::path>& path() const { return path_; }
  void remove() {
    remove_file_if_set(path_);
    path_.reset();
  }

 private:
  std::optional<fs::path> path_;
};

// Creates the file anew (a leftover of the same name is replaced) with only
// the owner's rights, and writes the bytes.
core::Result<void> write_task_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::remove(path, ec);
  platform::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!fd) return core::Error{std::system_category().message(errno)};
  if (int err = core::write_all(fd.get(), bytes); err != 0) return core::Error{std::system_category().message(err)};
  return core::ok();
}

core::Task<core::Result<fs::path>> fetch_reference_image(state::App& app, const SynthesisTask& task) {
  auto folder = engine::scratch_dir(app);
  if (!folder) co_return std::move(folder).error();
  core::http::Request request;
  request.url = *task.initMediaUrl;
  request.total_timeout = reference_fetch_limit;
  request.ca_file = app.settings().ca_file;
  auto reply = co_await core::http::send(app.runtime(), std::move(request));
  if (!reply) co_return core::Error{reply.error().text};
  if (reply->status >= 400 && reply->status <= 599) co_return core::Error{fmt::format("HTTP {}", status_words(reply->status))};
  const fs::path path = *folder / reference_file_name(task.inferenceId, task.initMediaKey);
  auto written = write_task_file(path, reply->body);
  if (!written) co_return std::move(written).error();
  co_return path;
}

core::Task<core::Result<void>> upload_product(state::App& app, const SynthesisTask& task,
                                              const engine::SynthesisOutput& output) {
  core::http::Request request;
  request.method = "PUT";
  request.url = task.outputMediaUrl;
  request.headers = {{"Content-Type", output.content_type}};
  request.body = std::string(output.bytes.begin(), output.bytes.end());
  request.total_timeout = upload_limit;
  request.ca_file = app.settings().ca_file;
  auto reply = co_await core::http::send(app.runtime(), std::move(request));
  if (!reply) co_return core::Error{"产物上传失败: " + reply.error().text};
  if (reply->status < 200 || reply->status > 299) {
    co_return core::Error{upload_status_failure(task.outputMediaUrl, reply->status, reply->body)};
  }
  logger()->info("synthesis product uploaded: inference_id={} url={} bytes={} status={}", task.inferenceId,
                 core::redact_query(task.outputMediaUrl), output.bytes.size(), reply->status);
  co_return core::ok();
}

// Takes the platform's cancel mark of the task, if there is one.
bool take_cancel_mark(state::App& app, const std::string& inference_id) {
  return app.state().cancelled_inference_ids.take(inference_id);
}

TaskOutcome synthesis_success(const SynthesisTask& task, const engine::SynthesisOutput& output) {
  TaskOutcome outcome;
  outcome.success = true;
  outcome.outputMediaKey = task.outputMediaKey;
  outcome.durationSec = output.duration_sec;
  return outcome;
}

}  // namespace synthesis_detail

using namespace synthesis_detail;

std::string reference_file_name(std::string_view inference_id, const std::optional<std::string>& init_media_key) {
  std::string extension = "png";
  if (init_media_key) {
    const auto dot = init_media_key->rfind('.');
    const std::string_view tail = dot == std::string::npos ? std::string_view(*init_media_key)
                                                           : std::string_view(*init_media_key).substr(dot + 1);
    if (!tail.empty() && tail.size() <= 5) extension = engine::scratch_name_part(tail);
  }
  return fmt::format("sd-ref-{}.{}", engine::scratch_name_part(inference_id), extension);
}

void remove_file_if_set(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

std::uint64_t synthesis_timeout_secs(std::int32_t inference_timeout_sec) {
  if (inference_timeout_sec >= 1) return static_cast<std::uint64_t>(inference_timeout_sec) + synthesis_timeout_margin_secs;
  return default_synthesis_timeout_secs;
}

std::string upload_status_failure(std::string_view url, long status, std::string_view body) {
  const std::string text = core::to_valid_utf8(body);
  return fmt::format("产物上传失败: PUT {} {} {}", url, status_words(status),
                     core::utf8_char_prefix(text, upload_body_excerpt_chars));
}

core::Task<TaskOutcome> run_synthesis_task(state::App& app, engine::InstancePtr instance, const SynthesisTask& task) {
  auto synthesis = instance->synthesis;
  if (!synthesis) co_return task_outcome_failure(missing_synthesis_text(instance->kind));
  std::string voice = "default";
  if (task.options) {
    if (auto it = task.options->find("voice"); it != task.options->end()) voice = it->second;
  }
  if (take_cancel_mark(app, task.inferenceId)) co_return task_outcome_failure(engine::task_cancelled_text);

  ReferenceFile reference;
  if (task.initMediaUrl && !task.initMediaUrl->empty()) {
    auto fetched = co_await fetch_reference_image(app, task);
    if (!fetched) co_return task_outcome_failure("拉取参考图失败: " + fetched.error().text);
    reference.set(std::move(*fetched));
  }

  engine::SynthesisRequest request;
  request.model = task.model;
  request.text = task.text;
  request.voice = std::move(voice);
  request.inference_id = task.inferenceId;
  request.reference_image = reference.path();
  request.options = task.options;
  request.timeout_secs = synthesis_timeout_secs(earnings::get_model_launch_params(app, task.model).inferenceTimeoutSec);
  auto pending = engine::synthesize(std::move(synthesis), std::move(request));
  auto output = co_await std::move(pending);
  if (!output) {
    reference.remove();
    co_return task_outcome_failure(output.error().text);
  }
  if (take_cancel_mark(app, task.inferenceId)) {
    reference.remove();
    co_return task_outcome_failure(engine::task_cancelled_text);
  }
  auto uploaded = co_await upload_product(app, task, *output);
  reference.remove();
  if (!uploaded) co_return task_outcome_failure(uploaded.error().text);
  co_return synthesis_success(task, *output);
}

}  // namespace task
