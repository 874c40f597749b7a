#pragma once

// The perception mode: the task's media fetched under a size cap, WAV audio
// measured, the options read, and the bytes handed to the instance's
// perception engine, whose text is the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "engine/instance.h"
#include "task/message.h"
#include "task/report.h"

namespace state { class App; }

namespace task {

// Lower-cased: starts with "audio", or is flac, wav, mp3 or m4a.
bool is_audio_format(std::string_view format);

// An unsigned decimal of the 32-bit range with at most one leading "+";
// nothing for an absent map or key and anything else.
std::optional<std::uint32_t> get_option_u32(const std::optional<StringMap>& options, std::string_view key);
// The whole text as a decimal floating-point number (inf and nan included).
std::optional<double> get_option_f64(const std::optional<StringMap>& options, std::string_view key);
// "timeoutSec": the 64-bit form of get_option_u32; 0 counts as unset.
std::optional<std::uint64_t> get_option_timeout_secs(const std::optional<StringMap>& options);

// The media cap in bytes: perceptionMediaMaxMb MiB when it is 1 or more, else 30 MiB.
std::uint64_t perception_media_cap_bytes(std::int32_t perception_media_max_mb);

// The engine's limit: timeoutSec when set, else inferenceTimeoutSec + 30
// when that is 1 or more, else 330 s.
std::uint64_t perception_timeout_secs(std::optional<std::uint64_t> timeout_option, std::int32_t inference_timeout_sec);

// Runs the task on the instance's perception engine.
core::Task<TaskOutcome> run_perception_task(state::App& app, engine::InstancePtr instance, const PerceptionTask& task);

}  // namespace task
