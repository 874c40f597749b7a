#include "lib/model_load.h"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "engine/engine_dir.h"
#include "earnings/launch_params.h"
#include "earnings/remote_config.h"
#include "engine/engine.h"
#include "engine/llama.h"
#include "gpu/gpu.h"
#include "lib/launch_spec.h"
#include "lib/llama_sizing.h"
#include "lib/node_join.h"
#include "model/catalog.h"
#include "model/vram_precheck.h"
#include "node/messages.h"
#include "node/model_life.h"
#include "node/watchdog.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

core::Task<state::GpuInfo> detect_gpu(state::App& app) {
  auto detect = [] { return gpu::detect_gpu_blocking(); };
  state::GpuInfo info;
  try {
    info = co_await app.runtime().spawn_blocking(std::move(detect));
  } catch (const std::exception& e) {
    logger()->warn("GPU detection failed, using the CPU record: {}", e.what());
    info = state::GpuInfo::cpu_only();
  }
  app.state().gpu_info_cache.set(info);
  logger()->info("GPU detected: {} total={}MB available={}MB backend={}", info.model, info.vramMb,
                 info.vramAvailableMb, state::backend_log_name(info.backend));
  co_return info;
}

namespace {

using engine::EngineKind;

constexpr std::uint16_t first_engine_port = 8090;
// Another load may take a port between the search and the reservation; a few
// searches settle that.
constexpr int port_search_attempts = 16;

// Marks a model as being loaded for as long as the claim lives, so a second
// load of it is refused instead of starting a second engine.
class LoadClaim {
 public:
  static std::optional<LoadClaim> take(state::App& app, const std::string& model) {
    const bool taken = app.state().models_loading.with(
        [&](std::set<std::string>& loading) { return loading.insert(model).second; });
    if (!taken) return std::nullopt;
    return LoadClaim(app, model);
  }
  LoadClaim(LoadClaim&& other) noexcept : app_(std::exchange(other.app_, nullptr)), model_(std::move(other.model_)) {}
  LoadClaim& operator=(LoadClaim&&) = delete;
  LoadClaim(const LoadClaim&) = delete;
  LoadClaim& operator=(const LoadClaim&) = delete;
  ~LoadClaim() {
    if (app_) app_->state().models_loading.with([&](std::set<std::string>& loading) { loading.erase(model_); });
  }

 private:
  LoadClaim(state::App& app, std::string model) : app_(&app), model_(std::move(model)) {}
  state::App* app_;
  std::string model_;
};

// What a load carries from the sizing to the registration.
struct LoadSizing {
  std::uint32_t np = 1;
  std::uint32_t gate = 1;
  double seed = 0.0;
  double t_idle = 0.0;
  double t_full = 0.0;
};

void emit_model_status(state::App& app, const std::string& model, std::string_view status) {
  app.emit("model-status-changed", nlohmann::json{{"model", model}, {"status", status}});
}

void emit_model_error(state::App& app, const std::string& model, const std::string& text) {
  app.emit("model-status-changed", nlohmann::json{{"message", text}, {"model", model}, {"status", "error"}});
}

void publish_llama_starting(state::App& app) {
  app.state().llama_status.set(state::LlamaStatus::starting());
  app.emit("llama-status-changed", nlohmann::json{{"status", "starting"}});
}

void publish_llama_error(state::App& app, const std::string& text) {
  app.state().llama_status.set(state::LlamaStatus::error(text));
  app.emit("llama-status-changed", nlohmann::json{{"message", text}, {"status", "error"}});
}

// A load that ends after "starting" was shown: the front end and, for llama,
// the llama status learn why.
void publish_load_error(state::App& app, const std::string& model, EngineKind kind, const std::string& text) {
  emit_model_error(app, model, text);
  if (kind == EngineKind::llama) publish_llama_error(app, text);
}


// A free local port from 8090 up that no instance and no other load holds,
// promised to this load until its instance is registered.
core::Result<engine::PortReservation> reserve_free_port(state::App& app) {
  for (int attempt = 0; attempt < port_search_attempts; ++attempt) {
    const auto taken = engine::ports_in_use(app);
    auto port = engine::find_free_port(first_engine_port, [&](std::uint16_t p) { return taken.contains(p); });
    if (!port) return std::move(port).error();
    if (auto reservation = engine::try_reserve_port(app, *port)) return std::move(*reservation);
  }
  return core::Error{"没有可用的本地端口"};
}

core::Result<LoadSizing> size_instance(state::App& app, EngineKind kind, const std::string& model,
                                       const std::vector<state::ModelFileSpec>& files, const state::GpuInfo& gpu,
                                       const state::ModelLaunchParams& params) {
  if (kind != EngineKind::llama) return LoadSizing{};
  auto sizing = compute_llama_launch(app, model, files, gpu, params);
  if (!sizing) return std::move(sizing).error();
  return LoadSizing{sizing->np, sizing->gate, sizing->seed, params.tIdle, params.tFull};
}

// Starts the resident engine in the instance's slot (held for the whole
// readiness wait). The failure text, after its report and events.
core::Task<core::Result<void>> start_resident_engine(state::App& app, const engine::InstancePtr& instance,
                                                     engine::LaunchSpec spec) {
  core::Result<void> started = core::ok();
  {
    auto slot = co_await instance->process->lock();
    started = co_await engine::start_engine_process(app, slot, std::move(spec));
  }
  if (started) co_return core::ok();
  const std::string text = started.error().text;
  node::send_client_error_report(app, "engine_start_failed", text);
  publish_load_error(app, instance->model_name, instance->kind, text);
  co_return core::Error{text};
}

// The engine's start by kind: the one-shot kinds only need their files.
core::Task<core::Result<void>> start_engine_for_load(state::App& app, const engine::InstancePtr& instance) {
  const auto& model = instance->model_name;
  if (auto trusted = engine::check_engine_folder(engine::engine_root_dir(app).dir, instance->kind); !trusted) {
    publish_load_error(app, model, instance->kind, trusted.error().text);
    co_return std::move(trusted).error();
  }
  if (!engine::is_resident(instance->kind)) {
    if (engine::one_shot_artifacts_ready(app, *instance)) co_return core::ok();
    const std::string text =
        fmt::format(fmt::runtime(load_texts::artifacts_missing), engine::engine_display_name(instance->kind));
    node::send_client_error_report(app, "engine_start_failed", text);
    emit_model_error(app, model, text);
    co_return core::Error{text};
  }
  auto spec = build_engine_launch_spec(app, instance->kind, model, instance->files, instance->port, instance->np.load());
  if (!spec) {
    // Without this the model would show "starting" for ever.
    publish_load_error(app, model, instance->kind, spec.error().text);
    co_return std::move(spec).error();
  }
  co_return co_await start_resident_engine(app, instance, std::move(*spec));
}

// The engine of a load whose account left while it started: stopped, and
// the load fails as one without a login.
core::Task<core::Result<void>> drop_engine_of_left_account(state::App& app, const engine::InstancePtr& instance) {
  {
    auto slot = co_await instance->process->lock();
    co_await engine::stop_engine_process(slot);
  }
  logger()->info("登录已退出，丢弃刚启动的引擎: model={}", instance->model_name);
  const std::string text{load_texts::no_node_token};
  publish_load_error(app, instance->model_name, instance->kind, text);
  co_return core::Error{text};
}

// Registers the instance unless nobody is logged in now or a logout is on
// its way (false then). The node token itself is renewed while logged in. Under the lifecycle lock, as the logout's mark and its list
// of the models to stop, so a load is either stopped by it or sees it.
bool register_if_still_logged_in(state::App& app, const engine::InstancePtr& instance) {
  std::lock_guard lifecycle{app.state().node_lifecycle_lock};
  if (!node::logged_in(app)) return false;
  instance->join_pending.store(true);
  engine::register_instance(app, instance);
  return true;
}

void publish_loaded_instance(state::App& app, const engine::InstancePtr& instance) {
  const auto& model = instance->model_name;
  const auto type = engine::engine_type_code(instance->kind);
  if (engine::is_resident(instance->kind)) {
    node::spawn_instance_watchdog(app, instance);
    engine::sync_llama_status(app);
    logger()->info("model loaded: {} engine={} port={} -np/gate={}", model, type, instance->port,
                   instance->gate->capacity());
  } else {
    engine::sync_llama_status(app);
    logger()->info("model loaded (task-scoped cli): {} engine={}", model, type);
  }
  emit_model_status(app, model, "loaded");
}

// Everything of the load up to the registered instance; the caller joins the node.
core::Task<core::Result<engine::InstancePtr>> load_and_register(state::App& app, const std::string& model,
                                                                std::vector<state::ModelFileSpec> files,
                                                                EngineKind kind, bool connected_at_start) {
  const auto gpu = co_await detect_gpu(app);
  auto precheck = model::run_vram_precheck(app, kind, model, gpu);
  if (!precheck) co_return std::move(precheck).error();
  if (!connected_at_start) {
    auto refreshed = co_await earnings::refresh_remote_config(app);
    if (!refreshed) co_return std::move(refreshed).error();
  }
  auto port = reserve_free_port(app);
  if (!port) co_return std::move(port).error();
  auto fetched = co_await earnings::fetch_model_launch_config(app, model);
  if (!fetched) co_return std::move(fetched).error();
  const auto params = earnings::get_model_launch_params(app, model);
  auto sizing = size_instance(app, kind, model, files, gpu, params);
  if (!sizing) co_return std::move(sizing).error();
  const double alpha = app.state().concurrency_config.get().emaAlpha;

  auto built = engine::build_instance(app, model, kind, port->port(), std::move(files), sizing->np, sizing->gate,
                                      sizing->seed, alpha, sizing->t_idle, sizing->t_full);
  if (!built) co_return std::move(built).error();
  engine::InstancePtr instance = std::move(*built);

  emit_model_status(app, model, "starting");
  if (kind == EngineKind::llama) publish_llama_starting(app);

  // Shared until the registration, so no install or upgrade replaces the
  // kind's folder under the starting engine while other loads of the kind
  // start theirs beside it.
  auto kind_guard = co_await engine::engine_kind_lock(app, kind).lock_shared();
  auto started = co_await start_engine_for_load(app, instance);
  if (!started) co_return std::move(started).error();
  if (!register_if_still_logged_in(app, instance)) {
    auto dropped = co_await drop_engine_of_left_account(app, instance);
    co_return std::move(dropped).error();
  }
  publish_loaded_instance(app, instance);
  co_return instance;
}

}  // namespace

core::Task<core::Result<void>> load_model(state::App& app, std::string model_name,
                                          std::vector<state::ModelFileSpec> model_files, std::string engine_type) {
  auto& st = app.state();
  if (!node::logged_in(app)) co_return core::Error{std::string(load_texts::no_node_token)};
  const auto kind = engine::engine_kind_from_type(engine_type);
  if (!kind) co_return core::Error{fmt::format(fmt::runtime(load_texts::unknown_engine_type), engine_type)};
  if (auto checked = engine::check_file_names(model_files); !checked) co_return std::move(checked).error();
  if (auto whole = model::check_files_as_downloaded(app, model_name, model_files); !whole) {
    co_return std::move(whole).error();
  }
  // The claim comes first: once it is held, a finished load of the same model
  // is visible in the registry.
  auto claim = LoadClaim::take(app, model_name);
  if (!claim || engine::get_instance(app, model_name)) co_return core::Error{std::string(load_texts::already_loaded)};
  // The load and its join are one operation of the model's life.
  auto turn = co_await state::take_model_turn(app, model_name);
  const bool connected_at_start = st.ws_status.get() == state::WsStatus::connected;

  auto loaded = co_await load_and_register(app, model_name, std::move(model_files), *kind, connected_at_start);
  if (!loaded) co_return std::move(loaded).error();
  claim.reset();
  co_await join_node_after_load(app, turn, std::move(*loaded));
  co_return core::ok();
}

}  // namespace lib
