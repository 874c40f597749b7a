/*
 * Turns a task's text into a media product with the instance's synthesis engine and uploads it to
 * the URL the task names. run_synthesis_task picks the voice, fetches an optional reference image
 * into a temporary file, awaits the engine and then PUTs the bytes. Success needs a 2xx reply, and
 * its outcome carries the media key rather than the bytes. Cancel marks are checked before the
 * fetch and before the upload, with a callback for the engine in between. The temporary file must
 * outlive the engine call, because the request holds only its path.
 */
#include "task/synthesis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/http.h"
#include "core/media_intake.h"
#include "core/text.h"
#include "earnings/launch_params.h"
#include "platform/private_temp.h"
#include "state/app.h"
#include "task/cancel.h"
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
// 64 MiB, or 67108864 bytes; the failure text shifts it back by 20 bits to print 64.
constexpr std::uint64_t reference_image_max_bytes = 64ull << 20;

std::string missing_synthesis_text(engine::EngineKind kind) {
  return fmt::format("引擎 {} 不支持语音合成（模型行引擎类型配错）", engine::engine_display_name(kind));
}

// A code without a known phrase still gets a placeholder, so the message does not end in a bare
// number.
std::string status_words(long status) {
  const auto phrase = core::http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The reference image in a task file of its own, fetched under a cap so a
// wrong URL cannot fill the memory or the disk.
core::Task<core::Result<platform::TempFile>> fetch_reference_image(state::App& app, const SynthesisTask& task) {
  auto folder = platform::private_temp_dir(app.folders());
  if (!folder) co_return std::move(folder).error();
  auto file = platform::TempFile::create(*folder, reference_file_name(task.inferenceId, task.initMediaKey));
  if (!file) co_return std::move(file).error();
  core::media::IntakeLimits limits;
  limits.max_bytes = reference_image_max_bytes;
  limits.request_timeout = reference_fetch_limit;
  limits.ca_file = app.settings().ca_file;
  limits.platform_origin = app.settings().api_base;
  // The writer keeps a raw pointer into this frame, so the file must not be moved until the fetch
  // is over; the move into the return value comes after that.
  auto* target = &*file;
  core::media::PieceWriter write = [target](std::string_view piece) { return target->write(piece); };
  // Needs initMediaUrl to be set, which run_synthesis_task checks before it calls.
  auto fetched = co_await core::media::fetch_media_to(app.runtime(), *task.initMediaUrl, limits, std::move(write));
  if (!fetched) {
    const auto& failure = fetched.error();
    if (failure.kind == core::media::IntakeFailure::Kind::too_large) {
      co_return core::Error{fmt::format("参考图超过 {}MB 上限（{} 字节）", reference_image_max_bytes >> 20, failure.bytes)};
    }
    co_return core::Error{failure.text};
  }
  // An error that shows only at close fails the fetch here, before the engine is given the path.
  if (auto closed = file->close(); !closed) co_return std::move(closed).error();
  co_return std::move(*file);
}

core::Task<core::Result<void>> upload_product(state::App& app, const SynthesisTask& task,
                                              const engine::SynthesisOutput& output) {
  core::http::Request request;
  request.method = "PUT";
  request.url = task.outputMediaUrl;
  request.headers = {{"Content-Type", output.content_type}};
  // Copied rather than moved: the output is const, and its size is still logged after the upload.
  request.body = std::string(output.bytes.begin(), output.bytes.end());
  request.total_timeout = upload_limit;
  request.ca_file = app.settings().ca_file;
  // The upload URL is the task's: it may name the owner's own services.
  request.public_only = core::http::PublicOnly{app.settings().api_base};
  auto reply = co_await core::http::send(app.runtime(), std::move(request));
  if (!reply) co_return core::Error{"产物上传失败: " + reply.error().text};
  // Any 2xx will do, so 201 and 204 pass, while a redirect status that arrives here counts as a
  // failure.
  if (reply->status < 200 || reply->status > 299) {
    co_return core::Error{upload_status_failure(task.outputMediaUrl, reply->status, reply->body)};
  }
  logger()->info("synthesis product uploaded: inference_id={} url={} bytes={} status={}", task.inferenceId,
                 core::redact_query(task.outputMediaUrl), output.bytes.size(), reply->status);
  co_return core::ok();
}

// Content and engine timings stay at their defaults; timings_of later reports the missing timings
// as 0.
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
    // The tail is what follows the last dot, or the whole key when it has none. "refs/a.jpeg"
    // gives "jpeg". "a.backup" has a tail of six characters and "a." an empty one, so both keep
    // "png".
    const auto dot = init_media_key->rfind('.');
    const std::string_view tail = dot == std::string::npos ? std::string_view(*init_media_key)
                                                           : std::string_view(*init_media_key).substr(dot + 1);
    // The tail comes from the task's key, so it goes through safe_file_name before it becomes part
    // of a file name, as the inference id does below.
    if (!tail.empty() && tail.size() <= 5) extension = platform::safe_file_name(tail);
  }
  return fmt::format("sd-ref-{}.{}", platform::safe_file_name(inference_id), extension);
}

// Unlike perception_timeout_secs, this takes no timeout from the task's options; a model setting
// of 600 gives 630.
std::uint64_t synthesis_timeout_secs(std::int32_t inference_timeout_sec) {
  if (inference_timeout_sec >= 1) return static_cast<std::uint64_t>(inference_timeout_sec) + synthesis_timeout_margin_secs;
  return default_synthesis_timeout_secs;
}

std::string upload_status_failure(std::string_view url, long status, std::string_view body) {
  // The reply body can be any bytes. It is made valid UTF-8 before the cut, so the excerpt is
  // taken from well-formed text.
  const std::string text = core::to_valid_utf8(body);
  return fmt::format("产物上传失败: PUT {} {} {}", url, status_words(status),
                     core::utf8_char_prefix(text, upload_body_excerpt_chars));
}

// The task is held by reference across several awaits and must outlive the run.
core::Task<TaskOutcome> run_synthesis_task(state::App& app, engine::InstancePtr instance, const SynthesisTask& task) {
  auto synthesis = instance->synthesis;
  if (!synthesis) co_return task_outcome_failure(missing_synthesis_text(instance->kind));
  std::string voice = "default";
  if (task.options) {
    // A voice that is present but empty still replaces "default".
    if (auto it = task.options->find("voice"); it != task.options->end()) voice = it->second;
  }
  if (take_cancel_mark(app, task.inferenceId)) co_return task_outcome_failure(engine::task_cancelled_text);

  // Removed on every path from here on, also when the run is dropped.
  std::optional<platform::TempFile> reference;
  // A missing and an empty URL both mean no reference image, and the request's field is then left
  // unset.
  if (task.initMediaUrl && !task.initMediaUrl->empty()) {
    auto fetched = co_await fetch_reference_image(app, task);
    if (!fetched) co_return task_outcome_failure("拉取参考图失败: " + fetched.error().text);
    reference.emplace(std::move(*fetched));
  }

  engine::SynthesisRequest request;
  request.model = task.model;
  request.text = task.text;
  request.voice = std::move(voice);
  request.inference_id = task.inferenceId;
  request.cancel = cancel_check(app, task.inferenceId);
  if (reference) request.reference_image = reference->path();
  // The whole map goes along, including the "voice" entry already read above.
  request.options = task.options;
  request.timeout_secs = synthesis_timeout_secs(earnings::get_model_launch_params(app, task.model).inferenceTimeoutSec);
  auto pending = engine::synthesize(std::move(synthesis), std::move(request));
  auto output = co_await std::move(pending);
  if (!output) {
    reference.reset();
    co_return task_outcome_failure(output.error().text);
  }
  // Catches a cancel that came in while the engine worked, so the product is dropped before the
  // upload. This is the last check; the upload request is given no cancel callback.
  if (take_cancel_mark(app, task.inferenceId)) {
    reference.reset();
    co_return task_outcome_failure(engine::task_cancelled_text);
  }
  auto uploaded = co_await upload_product(app, task, *output);
  reference.reset();
  // A product that could not be uploaded fails the task, even though the engine did its part.
  if (!uploaded) co_return task_outcome_failure(uploaded.error().text);
  co_return synthesis_success(task, *output);
}

}  // namespace task
