/*
 * Fetches a model's launch configuration from the platform and keeps it in two AppState caches
 * keyed by model name, one for the numeric parameters and one for the engine options. The getters
 * read those caches and never send a request, so fetch_model_launch_config has to succeed for a
 * model before they can answer with platform values. Both getters return copies, which stay valid
 * when a later fetch replaces the entry.
 */
#include "earnings/launch_params.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "core/json.h"
#include "core/log.h"
#include "state/app.h"
#include "earnings/log.h"

namespace earnings {

namespace {


// The product is a separate argument because the record holds only its text code, which the caller
// must first translate. A field added to both structs has to be copied here too, or it keeps its
// default.
state::ModelLaunchParams to_params(const ModelLaunchConfig& c, state::ProductKind product) {
  state::ModelLaunchParams p;
  p.tIdle = c.tIdle;
  p.tFull = c.tFull;
  p.ctxPerRequest = c.ctxPerRequest;
  p.ubatchPerRequest = c.ubatchPerRequest;
  p.textChunkSize = c.textChunkSize;
  p.rapidocrWorkers = c.rapidocrWorkers;
  p.perceptionMediaMaxMb = c.perceptionMediaMaxMb;
  p.inferenceTimeoutSec = c.inferenceTimeoutSec;
  p.product = product;
  return p;
}

}  // namespace

state::ModelLaunchParams fallback_launch_params() {
  state::ModelLaunchParams p;
  p.tIdle = 60.0;
  p.tFull = 30.0;
  p.ctxPerRequest = 2048;
  // The assignment runs from right to left, so each of the five fields gets the −1 that also marks
  // a value the platform left out.
  p.ubatchPerRequest = p.textChunkSize = p.rapidocrWorkers = p.perceptionMediaMaxMb = p.inferenceTimeoutSec = -1;
  p.product = state::ProductKind::translate;
  return p;
}

core::Task<core::Result<void>> fetch_model_launch_config(state::App& app, std::string model) {
  const std::string url = api::api_url(app, "/supplier-client/model-launch-config", {{"model", model}});
  auto request = api::authorized_get<ModelLaunchConfig>(app, url);
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  if (reply->code != 0) {
    // value_or replaces only an absent message; an empty one is passed on as it came.
    co_return core::Error{reply->message.value_or(std::string(texts::launch_config_failed))};
  }
  if (!reply->data) co_return core::Error{std::string(texts::launch_config_no_data)};

  ModelLaunchConfig& config = *reply->data;
  // The code is checked before either cache is touched, so an unknown product leaves the entries
  // of an earlier fetch in place.
  const auto product = state::product_kind_from_code(config.productCode);
  if (!product) {
    co_return core::Error{fmt::format(fmt::runtime(texts::launch_config_unknown_product), model, config.productCode)};
  }
  auto& st = app.state();
  auto params = to_params(config, *product);
  // insert_or_assign is needed because a model can be fetched again; a plain insert would keep the
  // old values.
  st.launch_config_cache.with([&](auto& cache) { cache.insert_or_assign(model, params); });
  // Absent options become an empty map, so that get_model_engine_params can tell a fetched model
  // without options (empty map) from one never fetched (nullopt).
  auto options = std::move(config.engineParams).value_or(std::map<std::string, std::string>{});
  st.engine_params_cache.with([&](auto& cache) { cache.insert_or_assign(model, std::move(options)); });
  co_return core::ok();
}

state::ModelLaunchParams get_model_launch_params(state::App& app, std::string_view model) {
  // The entry is copied out inside the callback, so no reference into the map outlives the access
  // to the cache.
  auto found = app.state().launch_config_cache.with(
      [&](const std::map<std::string, state::ModelLaunchParams>& cache) -> std::optional<state::ModelLaunchParams> {
        auto it = cache.find(std::string(model));
        if (it == cache.end()) return std::nullopt;
        return it->second;
      });
  if (found) return *found;
  const auto fallback = fallback_launch_params();
  logger()->error("模型级加载参数缓存 miss（状态机破损），fallback ctx={} product=translate: model={}",
                  fallback.ctxPerRequest, model);
  return fallback;
}

std::optional<std::map<std::string, std::string>> get_model_engine_params(state::App& app, std::string_view model) {
  return app.state().engine_params_cache.with(
      [&](const std::map<std::string, std::map<std::string, std::string>>& cache)
          -> std::optional<std::map<std::string, std::string>> {
        auto it = cache.find(std::string(model));
        if (it == cache.end()) return std::nullopt;
        return it->second;
      });
}

}  // namespace earnings
