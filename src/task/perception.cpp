/*
 * Runs a media-understanding task from the engine lookup to the answer text, and holds the option
 * parsers and default limits that run depends on. run_perception_task fetches the input under a
 * byte cap, measures audio, fills one request from the task's string options and awaits the
 * engine. A numeric option that does not parse counts as absent, so a bad value falls back instead
 * of failing the task. Failures come back as a TaskOutcome with its message; sending the result is
 * left to the caller.
 */
#include "task/perception.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/media_intake.h"
#include "core/text.h"
#include "core/wav.h"
#include "earnings/launch_params.h"
#include "engine/capabilities.h"
#include "state/app.h"
#include "task/cancel.h"
#include "task/log.h"

namespace task {

namespace {

constexpr std::uint64_t default_media_cap_mb = 30;
// Equals an inference limit of 300 s plus the margin below.
constexpr std::uint64_t default_perception_timeout_secs = 330;
// Added only to the model's inference limit; a timeout from the task's options is used as given.
constexpr std::uint64_t perception_timeout_margin_secs = 30;
constexpr std::string_view empty_media_text = "拉取输入媒体失败: 媒体内容为空（0 字节）";

// Returns a copy. A key with an empty value gives an empty string, not nothing, so callers that
// care must test for both.
std::optional<std::string> option_text(const std::optional<StringMap>& options, std::string_view key) {
  if (!options) return std::nullopt;
  auto it = options->find(std::string(key));
  if (it == options->end()) return std::nullopt;
  return it->second;
}

std::string missing_perception_text(engine::EngineKind kind) {
  return fmt::format("引擎 {} 不支持媒体感知（模型行引擎类型配错）", engine::engine_display_name(kind));
}

std::string intake_failure_text(const core::media::IntakeFailure& failure, std::uint64_t cap_mb) {
  if (failure.kind == core::media::IntakeFailure::Kind::too_large) {
    return fmt::format("感知输入超过 {}MB 上限（当前 {} 字节）", cap_mb, failure.bytes);
  }
  return fmt::format("拉取输入媒体失败: {}", failure.text);
}

}  // namespace

bool is_audio_format(std::string_view format) {
  std::string f(format);
  // Folds ASCII letters only, independent of the locale: 'A' is 65 and 65 + 32 is 'a'.
  // "Audio/MPEG" then matches by its prefix and "WAV" by equality.
  std::transform(f.begin(), f.end(), f.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return f.starts_with("audio") || f == "flac" || f == "wav" || f == "mp3" || f == "m4a";
}

std::optional<std::uint32_t> get_option_u32(const std::optional<StringMap>& options, std::string_view key) {
  auto text = option_text(options, key);
  if (!text) return std::nullopt;
  // The limit keeps the narrowing cast below lossless: 4294967296 gives nothing rather than
  // wrapping to 0.
  auto value = core::unsigned_decimal(*text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<double> get_option_f64(const std::optional<StringMap>& options, std::string_view key) {
  auto text = option_text(options, key);
  if (!text || text->empty()) return std::nullopt;
  std::string_view v = *text;
  // from_chars takes no leading "+", which the decimal form allows.
  if (v.starts_with('+') && v.size() > 1 && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec == std::errc::result_out_of_range && end == v.data() + v.size()) {
    // Well formed but beyond the range: infinity or zero, as strtod rounds it.
    return std::strtod(std::string(v).c_str(), nullptr);
  }
  // from_chars stops without an error at the first character it cannot use. "0.7x" gives 0.7 with
  // end on the x, so only the end check rejects it.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> get_option_timeout_secs(const std::optional<StringMap>& options) {
  auto text = option_text(options, "timeoutSec");
  if (!text) return std::nullopt;
  auto value = core::unsigned_decimal(*text, std::numeric_limits<std::uint64_t>::max());
  // perception_timeout_secs passes on any option that is set, so a 0 let through here would become
  // the engine's limit.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::uint64_t perception_media_cap_bytes(std::int32_t perception_media_max_mb) {
  const std::uint64_t mb = perception_media_max_mb >= 1 ? static_cast<std::uint64_t>(perception_media_max_mb)
                                                        : default_media_cap_mb;
  // The product is computed in 64 bits, where even the largest int32 setting fits. The default of
  // 30 gives 31457280.
  return mb * 1024 * 1024;
}

std::uint64_t perception_timeout_secs(std::optional<std::uint64_t> timeout_option, std::int32_t inference_timeout_sec) {
  if (timeout_option) return *timeout_option;
  // Widened before the addition, so a setting near the int32 maximum cannot overflow; 600 gives
  // 630.
  if (inference_timeout_sec >= 1) return static_cast<std::uint64_t>(inference_timeout_sec) + perception_timeout_margin_secs;
  return default_perception_timeout_secs;
}

// The coroutine keeps its own instance pointer but only a reference to the task, so the caller
// must keep the task alive until the run has finished.
core::Task<TaskOutcome> run_perception_task(state::App& app, engine::InstancePtr instance, const PerceptionTask& task) {
  auto perception = instance->perception;
  if (!perception) co_return task_outcome_failure(missing_perception_text(instance->kind));
  // Checked before the download, so a task already cancelled costs no transfer.
  if (take_cancel_mark(app, task.inferenceId)) co_return task_outcome_failure(engine::task_cancelled_text);

  const auto params = earnings::get_model_launch_params(app, task.model);
  // Kept in a local because limits is moved into the fetch, while the failure text still needs the
  // cap. It is a whole number of MiB, so dividing it back loses nothing.
  const std::uint64_t cap = perception_media_cap_bytes(params.perceptionMediaMaxMb);
  core::media::IntakeLimits limits;
  limits.max_bytes = cap;
  limits.ca_file = app.settings().ca_file;
  limits.platform_origin = app.settings().api_base;
  limits.abandon_when.push_back(instance->out_of_service);
  auto media = co_await core::media::fetch_media(app.runtime(), task.inputMediaUrl, std::move(limits));
  if (!media) co_return task_outcome_failure(intake_failure_text(media.error(), cap / (1024 * 1024)));
  // An empty body is no image or recording; the engine would "read" it anyway.
  if (media->empty()) co_return task_outcome_failure(std::string(empty_media_text));

  std::optional<std::uint32_t> duration;
  // Has to happen before the bytes are moved into the request. For other formats the duration
  // stays empty and the result carries no durationSec.
  if (is_audio_format(task.inputFormat)) duration = core::wav_duration_secs(*media);

  engine::PerceptionRequest request;
  request.prompt = option_text(task.options, "prompt");
  request.system = option_text(task.options, "system");
  // Catches a cancel that came in during the download. From here on the engine learns of one
  // through request.cancel.
  if (take_cancel_mark(app, task.inferenceId)) co_return task_outcome_failure(engine::task_cancelled_text);
  request.max_tokens = get_option_u32(task.options, "maxTokens");
  request.temperature = get_option_f64(task.options, "temperature");
  request.timeout_secs = perception_timeout_secs(get_option_timeout_secs(task.options), params.inferenceTimeoutSec);
  request.model = task.model;
  request.inference_id = task.inferenceId;
  request.cancel = cancel_check(app, task.inferenceId);
  request.input_format = task.inputFormat;
  request.input = std::move(*media);

  auto text = co_await engine::perceive(std::move(perception), std::move(request));
  // The engine's text goes on unchanged, since feed_breaker searches it for the unhealthy marker.
  if (!text) co_return task_outcome_failure(text.error().text);
  TaskOutcome outcome;
  outcome.success = true;
  outcome.content = std::move(*text);
  outcome.durationSec = duration;
  co_return outcome;
}

}  // namespace task
