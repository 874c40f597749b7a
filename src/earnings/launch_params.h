#pragma once

// Per-model launch parameters from the platform: fetched at each model load,
// kept in AppState for the rest of the run (nothing removes an entry), and
// copied out to the launch builders, the concurrency sizing, the node
// messages and the task executor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"
#include "state/types.h"

namespace state { class App; }

namespace earnings {

namespace texts {
inline constexpr std::string_view launch_config_failed = "获取模型加载参数失败";
inline constexpr std::string_view launch_config_no_data = "模型加载参数响应数据为空";
inline constexpr std::string_view launch_config_unknown_product = "模型加载参数产品未知: {} ({})";
}  // namespace texts

// The data of GET /supplier-client/model-launch-config?model=. The signed
// fields are −1 when absent; null is accepted for engineParams only.
struct ModelLaunchConfig {
  std::uint32_t ctxPerRequest = 0;
  std::int32_t ubatchPerRequest = -1;
  std::string productCode;
  double tIdle = 0;
  double tFull = 0;
  std::int32_t textChunkSize = -1;
  std::int32_t rapidocrWorkers = -1;
  std::int32_t perceptionMediaMaxMb = -1;
  std::int32_t inferenceTimeoutSec = -1;
  std::optional<std::map<std::string, std::string>> engineParams;

  static constexpr auto json_record() {
    using namespace core::json;
    using C = ModelLaunchConfig;
    return record("ModelLaunchConfig", field("ctxPerRequest", &C::ctxPerRequest),
                  field("ubatchPerRequest", &C::ubatchPerRequest).default_if_absent(),
                  field("productCode", &C::productCode), field("tIdle", &C::tIdle), field("tFull", &C::tFull),
                  field("textChunkSize", &C::textChunkSize).default_if_absent(),
                  field("rapidocrWorkers", &C::rapidocrWorkers).default_if_absent(),
                  field("perceptionMediaMaxMb", &C::perceptionMediaMaxMb).default_if_absent(),
                  field("inferenceTimeoutSec", &C::inferenceTimeoutSec).default_if_absent(),
                  field("engineParams", &C::engineParams));
  }
};

// What a model without an entry runs with: tIdle 60, tFull 30, ctx 2048,
// the signed fields −1, product translate.
state::ModelLaunchParams fallback_launch_params();

// Fetches the model's launch configuration and stores its parameters and
// engine options (an empty map when none came), replacing earlier entries.
// Errors: the request layer's texts, the envelope's message (even empty) or
// "获取模型加载参数失败", "模型加载参数响应数据为空", and
// "模型加载参数产品未知: {model} ({code})" — a failure stores nothing.
core::Task<core::Result<void>> fetch_model_launch_config(state::App& app, std::string model);

// A copy of the model's parameters; for a model never fetched in this run it
// logs an error line and returns fallback_launch_params(). Never fails.
state::ModelLaunchParams get_model_launch_params(state::App& app, std::string_view model);

// A copy of the model's engine options, or nothing when it was never fetched.
std::optional<std::map<std::string, std::string>> get_model_engine_params(state::App& app, std::string_view model);

}  // namespace earnings
