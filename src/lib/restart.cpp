/*
 * Relaunches the engine of one loaded llama instance. A RestartContext is worked out from the
 * cached architecture, a GPU detection and the concurrency plan, then turned into a LaunchSpec
 * with the instance's own port and a fresh key. Both restarts run in the model's turn: gate
 * closed, requests drained, engine stopped and started, slots and gate set, new watchdog. The soft
 * one gets its context from the caller and takes the instance down on failure; the hard one builds
 * its context after the stop and returns the error. The process slot's lock, with taken_down read
 * under it, keeps a start from following a take-down.
 */
#include "lib/restart.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "earnings/launch_params.h"
#include "engine/engine.h"
#include "engine/engine_dir.h"
#include "engine/llama.h"
#include "inference/calibrator.h"
#include "inference/concurrency.h"
#include "node/external_load.h"
#include "node/instance_down.h"
#include "node/messages.h"
#include "node/model_life.h"
#include "node/offline.h"
#include "node/watchdog.h"
#include "state/app.h"
#include "lib/log.h"
#include "lib/model_load.h"

namespace lib {

namespace fs = std::filesystem;

namespace {

// Returns a copy, so the architecture stays usable across later suspensions even if the cache
// entry changes.
std::optional<state::ModelArch> cached_arch(state::App& app, const std::string& model) {
  return app.state().model_arch_cache.with(
      [&](const std::map<std::string, state::ModelArch>& cache) -> std::optional<state::ModelArch> {
        auto it = cache.find(model);
        return it == cache.end() ? std::nullopt : std::optional(it->second);
      });
}

// A size that cannot be read counts as 0 and does not stop the restart; the plan then reckons with
// fewer model bytes.
std::uint64_t restart_file_bytes(const std::string& path) { return core::file_size(path).value_or(0); }

// The catalog's single-stream speed, else the calibrator's per-stream one, else 0.
double single_stream_speed(state::App& app, const engine::EngineInstance& instance, double bandwidth_gain) {
  return app.state().catalog_seed.with([&](const std::map<std::string, double>& seeds) {
    // A catalog entry wins even when its value is 0; the calibrator is asked only when the model
    // has no entry.
    if (auto it = seeds.find(instance.model_name); it != seeds.end()) return it->second;
    return instance.calibrator ? inference::calibrator_per_stream(*instance.calibrator, bandwidth_gain) : 0.0;
  });
}

RestartContext context_from(state::App& app, const engine::EngineInstance& instance, const state::ModelArch& arch,
                            const state::GpuInfo& gpu, state::ConcurrencyMode mode) {
  const auto params = earnings::get_model_launch_params(app, instance.model_name);
  const fs::path models_dir = app.state().config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  const auto files = engine::select_llama_model_files(models_dir, instance.files, instance.model_name);
  const fs::path program = engine::engine_binary_path(engine::EngineKind::llama, engine::engine_root_dir(app).dir);
  // The plan gets both files as one size: a main file of 4,000 MB with a projector of 600 MB
  // counts as 4,600 MB.
  const std::uint64_t model_bytes = restart_file_bytes(files.main) + (files.projector ? restart_file_bytes(*files.projector) : 0);

  // A local copy that `profile` refers into, so it has to live until the plan is computed.
  const auto cfg = app.state().concurrency_config.get();
  const auto& profile = mode == state::ConcurrencyMode::full ? cfg.full : cfg.idle;
  const double speed = single_stream_speed(app, instance, profile.bandwidthGain);
  const auto plan = inference::compute_llama_concurrency(params, arch, gpu, model_bytes, cfg.vramOverheadMb, mode,
                                                         profile, speed);
  RestartContext context;
  context.model = instance.model_name;
  context.server_path = core::path_text(program);
  context.model_path = files.main;
  context.backend = std::string(state::backend_query_name(gpu.backend));
  context.projector_path = files.projector;
  context.np = plan.np;
  context.gate = plan.gate;
  context.ctx_per_request = params.ctxPerRequest;
  context.ubatch_per_request = params.ubatchPerRequest;
  return context;
}

// Port and file list come from the instance, everything else from the context, so an engine
// relaunched with new values still answers on the old port.
core::Result<engine::LaunchSpec> launch_spec_from(state::App& app, const engine::EngineInstance& instance,
                                                  const RestartContext& context) {
  engine::LlamaLaunchInputs in;
  in.program = context.server_path;
  in.main_model = context.model_path;
  in.projector = context.projector_path;
  in.decision_model = engine::is_decision_model(instance.files);
  in.np = context.np;
  in.ctx_per_request = context.ctx_per_request;
  // Handed on per request, like the context size; np travels separately and nothing is multiplied
  // here.
  in.batch_size = context.ubatch_per_request;
  in.backend = context.backend;
  in.port = instance.port;
  // A new key for every start, as at load.
  auto key = engine::new_llama_access_key();
  if (!key) return std::move(key).error();
  in.access_key = std::move(*key);
  return engine::build_llama_launch_spec(app, in);
}

// After a start with `context`: the slots the engine runs and its gate.
void apply_slots_and_gate(state::App& app, engine::EngineInstance& instance, const RestartContext& context) {
  instance.np.store(context.np);
  const std::uint32_t gate = context.gate;
  // The plan's gate is recorded as it is, while the capacity is at least 1: a gate of 0 stores 0
  // here and sets a capacity of 1.
  instance.effective_concurrency.store(gate);
  instance.gate->set_capacity(std::max<std::uint32_t>(gate, 1));
  // Last, so the first request let in already meets the new slot count and capacity.
  node::reopen_gate_after_restart(app, instance);
}

// The lock is given up on return, so between this stop and the later start a take-down can get in;
// start_engine_for_restart therefore checks again.
core::Task<void> stop_engine_for_restart(engine::EngineInstance& instance) {
  auto slot = co_await instance.process->lock();
  co_await engine::stop_engine_process(slot);
}

// Read under the slot's lock: instance_down marks the instance before it
// takes the lock, so no engine starts again for an instance gone for good.
core::Result<void> still_in_service(const engine::EngineInstance& instance) {
  if (!instance.taken_down.load()) return core::ok();
  return core::Error{fmt::format("实例已下线，不再重启: model={}", instance.model_name)};
}

core::Task<core::Result<void>> start_engine_for_restart(state::App& app, engine::EngineInstance& instance,
                                                        engine::LaunchSpec spec) {
  auto slot = co_await instance.process->lock();
  if (auto serving = still_in_service(instance); !serving) co_return serving;
  co_return co_await engine::start_engine_process(app, slot, std::move(spec));
}

// The stop and the start under one hold of the slot's lock.
core::Task<core::Result<void>> relaunch_engine(state::App& app, engine::EngineInstance& instance,
                                               engine::LaunchSpec spec) {
  auto slot = co_await instance.process->lock();
  co_await engine::stop_engine_process(slot);
  // Checked after the stop: an instance taken down meanwhile still has its engine stopped, it just
  // gets no new one.
  if (auto serving = still_in_service(instance); !serving) co_return serving;
  co_return co_await engine::start_engine_process(app, slot, std::move(spec));
}

// Passes on the turn the caller already holds instead of taking it again.
core::Task<void> fail_restart(state::App& app, const state::ModelTurn& turn, engine::InstancePtr instance,
                              std::string text) {
  logger()->warn("实例重启失败: model={} {}", instance->model_name, text);
  co_await node::instance_down_in_turn(app, turn, std::move(instance), std::move(text));
}

// Marks the instance as restarting while it lives; at its end, a replay that
// passed the instance over hears of it: "loaded" when the restart succeeded
// and the instance is still the one registered (the hard restart's own
// report may have gone before the register). A failed restart reports
// through instance_down.
class Restarting {
 public:
  Restarting(state::App& app, engine::InstancePtr instance) : app_(app), instance_(std::move(instance)) {
    instance_->restarting.store(true);
  }
  ~Restarting() {
    // Cleared before the exchange: the other way round, a replay between the two steps could still
    // pass the instance over and leave a wait that nobody reads.
    instance_->restarting.store(false);
    const bool waited = instance_->replay_waits.exchange(false);
    if (waited && report_loaded_ && node::is_current(app_, instance_)) {
      node::send_model_status(app_, instance_->model_name, "loaded");
    }
  }
  // A copy would clear the flag at its own end, while the restart is still running.
  Restarting(const Restarting&) = delete;
  Restarting& operator=(const Restarting&) = delete;
  void succeeded() { report_loaded_ = true; }

 private:
  state::App& app_;
  engine::InstancePtr instance_;
  bool report_loaded_ = false;
};

// Waiting for the turn can let an unload or a new load go first, so both restarts ask this before
// they touch the gate or the engine.
core::Result<void> still_registered(state::App& app, const engine::InstancePtr& instance) {
  if (node::is_current(app, instance)) return core::ok();
  return core::Error{fmt::format("实例已卸载或已替换，不再重启: model={}", instance->model_name)};
}

}  // namespace

core::Task<std::optional<RestartContext>> build_mode_restart_context(state::App& app, state::ConcurrencyMode mode,
                                                                     engine::InstancePtr instance) {
  const auto arch = cached_arch(app, instance->model_name);
  // Returns before the GPU detection, which would be wasted without an architecture.
  if (!arch) co_return std::nullopt;
  const auto gpu = co_await detect_gpu(app);
  co_return context_from(app, *instance, *arch, gpu, mode);
}

core::Task<std::optional<RestartContext>> build_restart_context(state::App& app, state::ConcurrencyMode mode) {
  auto instance = engine::primary_llama_instance(app);
  if (!instance) co_return std::nullopt;
  // Looked up here only to log the reason; build_mode_restart_context looks again, so an entry
  // gone in between still yields none.
  if (!cached_arch(app, instance->model_name)) {
    logger()->warn("无模型架构缓存，切换只更新 mode，下次启动生效");
    co_return std::nullopt;
  }
  co_return co_await build_mode_restart_context(app, mode, std::move(instance));
}

core::Task<void> restart_instance(state::App& app, engine::InstancePtr instance, RestartContext context) {
  // The turn lives in this coroutine's frame and so is held until the whole restart has ended.
  auto turn = co_await state::take_model_turn(app, instance->model_name);
  co_await restart_instance_in_turn(app, turn, std::move(instance), std::move(context));
}

core::Task<void> restart_instance_in_turn(state::App& app, const state::ModelTurn& turn, engine::InstancePtr instance,
                                          RestartContext context) {
  if (auto registered = still_registered(app, instance); !registered) {
    logger()->info("{}", registered.error().text);
    co_return;
  }
  // Keeps its own pointer, because the failure paths move `instance` away before the guard's
  // destructor uses it.
  Restarting restarting{app, instance};
  // Closed before the drain, or new requests would keep arriving while the old ones are waited
  // for.
  node::close_gate_for_service(*instance);
  co_await node::drain_instance(app, instance);
  // Built while the old engine still runs; a failure here skips the relaunch and leaves the stop
  // to instance_down.
  auto spec = launch_spec_from(app, *instance, context);
  if (!spec) {
    co_await fail_restart(app, turn, std::move(instance), spec.error().text);
    co_return;
  }
  auto started = co_await relaunch_engine(app, *instance, std::move(*spec));
  if (!started) {
    co_await fail_restart(app, turn, std::move(instance), started.error().text);
    co_return;
  }
  apply_slots_and_gate(app, *instance, context);
  node::spawn_instance_watchdog(app, instance);
  // Sends nothing itself: the guard reports "loaded" at the return, and only if a replay passed
  // the instance over.
  restarting.succeeded();
  logger()->info("实例重启完成: model={} -np {} gate={}", instance->model_name, context.np, context.gate);
}

core::Task<core::Result<void>> hard_restart_instance(state::App& app, const state::ModelTurn&,
                                                     engine::InstancePtr instance) {
  if (auto registered = still_registered(app, instance); !registered) co_return registered;
  Restarting restarting{app, instance};
  node::close_gate_for_service(*instance);
  co_await node::drain_instance(app, instance);
  // Stopped before the context is built, so the GPU detection runs without this engine.
  co_await stop_engine_for_restart(*instance);

  // Read after the drain, so a mode switched while requests were finishing already counts for this
  // start.
  const auto mode = app.state().concurrency_full.get() ? state::ConcurrencyMode::full : state::ConcurrencyMode::idle;
  auto context = co_await build_mode_restart_context(app, mode, instance);
  // From the stop on, an error return leaves the gate closed and no engine running; the caller has
  // to deal with the instance.
  if (!context) co_return core::Error{fmt::format(fmt::runtime(no_restart_context_text), instance->model_name)};
  auto spec = launch_spec_from(app, *instance, *context);
  if (!spec) co_return std::move(spec).error();
  auto started = co_await start_engine_for_restart(app, *instance, std::move(*spec));
  if (!started) co_return std::move(started).error();

  apply_slots_and_gate(app, *instance, *context);
  node::spawn_instance_watchdog(app, instance);
  // Cleared without a new probe, and before the report, so the flag no longer marks the model as
  // failed when "loaded" goes out.
  instance->self_probe_failed.store(false);
  restarting.succeeded();
  // Sent in any case; if a replay was waiting, the guard sends "loaded" once more at the return.
  node::send_model_status(app, instance->model_name, "loaded");
  node::send_heartbeat_now(app);
  logger()->info("熔断硬重启完成: model={} -np {}", instance->model_name, context->np);
  co_return core::ok();
}

}  // namespace lib
