#pragma once

// The synthesis mode: an optional reference image fetched into a task file,
// the engine's product made, then uploaded with one PUT to the task's
// outputMediaUrl; the result names outputMediaKey.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "engine/instance.h"
#include "task/message.h"
#include "task/report.h"

namespace state { class App; }

namespace task {

// "sd-ref-{id}.{ext}": ext is initMediaKey after its last "." (the whole key
// without one) when that is 1 to 5 bytes, else "png". The id is reduced to a
// safe file-name part.
std::string reference_file_name(std::string_view inference_id, const std::optional<std::string>& init_media_key);

// The engine's limit: inferenceTimeoutSec + 30 when set (1 or more), else 330 s.
std::uint64_t synthesis_timeout_secs(std::int32_t inference_timeout_sec);

// The failure of an upload answered outside 2xx: "PUT {url} {code} {reason}
// {first 200 characters of the body}" after the fixed prefix.
std::string upload_status_failure(std::string_view url, long status, std::string_view body);

core::Task<TaskOutcome> run_synthesis_task(state::App& app, engine::InstancePtr instance, const SynthesisTask& task);

}  // namespace task
