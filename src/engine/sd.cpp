/*
 * Makes an image by running a command-line program once per request and reading the PNG it writes.
 * The model's file list is resolved to paths when the engine is built; the recipe is read from the
 * cached parameters at each run, then the request's options are laid over it. The run takes a
 * fixed order: recipe, output path, log, spawn, wait, exit status, file. SdRunFiles owns the child
 * and the output from the moment they exist, so each early return in between cleans up through its
 * destructor.
 */
#include "engine/sd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/timing.h"
#include "engine/engine_dir.h"
#include "engine/job_object.h"
#include "engine/process.h"
#include "platform/private_temp.h"
#include "platform/unique_fd.h"
#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace sd_detail {

// Sets how late a cancel can be noticed: the mark is polled, so a run goes on for up to about one
// tick after it is set.
constexpr std::chrono::seconds sd_cancel_tick{5};
constexpr std::uintmax_t sd_log_limit_bytes = 10 * 1024 * 1024;

std::string sd_missing_role_text(std::string_view role) {
  return fmt::format("sd 模型工件缺 {}（服务端 model_meta.files 配置错误）", role);
}

std::string sd_os_error(int err) { return std::system_category().message(err); }

// The pointer refers into the caller's optional and is valid only as long as that lives; null
// stands for no map.
const TextMap* present(const std::optional<TextMap>& map) { return map ? &*map : nullptr; }

std::optional<std::string> text_of(const TextMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::uint64_t since_epoch(std::chrono::system_clock::time_point now, auto unit) {
  const auto count = std::chrono::duration_cast<decltype(unit)>(now.time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which is returned as 0 instead of
  // wrapping to a huge number. Only the type of unit matters, not its value.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  // An error while looking, such as a folder that cannot be entered, counts as not existing.
  return fs::exists(path, ec);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The engine log of the runs: appended to, started afresh once it passes 10 MiB.
core::Result<std::pair<platform::UniqueFd, platform::UniqueFd>> open_sd_log(const fs::path& log) {
  if (auto made = core::create_private_dirs(log.parent_path()); !made) return made.error();
  // The size is looked at only here, before a run, so a single run may carry the log past the
  // limit. On the first run there is no size to read and nothing is removed.
  if (auto size = core::file_size(log); size && *size > sd_log_limit_bytes) remove_quietly(log);
  // O_APPEND makes each write land at the current end of the file, so overlapping runs do not
  // overwrite each other's lines.
  platform::UniqueFd out{::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  if (!out) return core::Error{sd_os_error(errno)};
  // The duplicate gives standard error its own descriptor on the same open file, so either can be
  // closed alone. F_DUPFD_CLOEXEC is used because plain dup would clear the close-on-exec flag,
  // and other children would inherit the log.
  platform::UniqueFd err{::fcntl(out.get(), F_DUPFD_CLOEXEC, 0)};
  if (!err) return core::Error{sd_os_error(errno)};
  return std::pair{std::move(out), std::move(err)};
}

// Kills the child and reaps it, then removes the output: what an abandoned
// run leaves to the runtime.
core::Task<void> reap_abandoned_sd_run(EngineChild child, fs::path output) {
  // Takes the child and path by value, as their former owner is gone by the time this runs. The
  // file is removed only after the child has ended; otherwise it could still write the output
  // afterwards.
  child.kill();
  co_await child.wait();
  remove_quietly(output);
}

// One run's child and output file. However the run ends — also when its
// caller drops it mid-wait — the child is gone and the output removed.
class SdRunFiles {
 public:
  SdRunFiles(state::App& app, fs::path output) : app_(app), output_(std::move(output)) {}
  SdRunFiles(const SdRunFiles&) = delete;
  SdRunFiles& operator=(const SdRunFiles&) = delete;
  ~SdRunFiles() {
    // A destructor cannot co_await, so a child still running is handed to a runtime task that
    // kills it and waits. With no child, or one that has exited, removing the file is all that is
    // left.
    if (child_ && !child_->has_exited()) {
      app_.runtime().spawn(reap_abandoned_sd_run(std::move(*child_), output_), "sd-cli reap");
      return;
    }
    remove_quietly(output_);
  }

  const fs::path& output() const { return output_; }
  void adopt(EngineChild child) { child_.emplace(std::move(child)); }
  // Valid only after adopt; until then the optional is empty.
  EngineChild& child() { return *child_; }

  // Kills the child at once and waits for its end.
  core::Task<void> terminate() {
    // Leaves the output file to the destructor, which then finds the child exited and removes the
    // file directly.
    child_->kill();
    co_await child_->wait();
  }

 private:
  state::App& app_;
  fs::path output_;
  std::optional<EngineChild> child_;
};

enum class SdWaitEnd { exited, cancelled, timed_out };

// Waits for the child's exit, looking at the cancel mark every tick.
core::Task<SdWaitEnd> wait_sd_child(EngineChild& child, std::function<bool()> is_cancelled,
                                    std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto tick_every = core::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(sd_cancel_tick));
  const auto deadline = Clock::now() + limit;
  auto next_tick = Clock::now() + tick_every;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Sleeps to the next tick or the deadline, whichever is nearer. With ticks of 5 s and a limit
    // of 12 s, the loop wakes at 5, 10 and 12 s.
    timer.expires_at(std::min(next_tick, deadline));
    auto exited = child.wait();
    auto woke = timer.async_wait(asio::use_awaitable);
    // The first to finish cancels the other, so each turn starts a new wait on the same child. The
    // loop relies on wait() being usable again after it was cancelled.
    auto race = std::move(exited) || std::move(woke);
    const auto which = co_await std::move(race);
    if (which.index() == 0) co_return SdWaitEnd::exited;
    // The deadline is tested before the cancel mark, so a run that meets both at one wake-up ends
    // as timed out.
    if (Clock::now() >= deadline) co_return SdWaitEnd::timed_out;
    if (is_cancelled && is_cancelled()) co_return SdWaitEnd::cancelled;
    // Advances from the planned tick, not from the current time, so delays in waking do not add
    // up.
    next_tick += tick_every;
  }
}

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::uint32_t whole_secs_since(std::chrono::steady_clock::time_point start) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // Whole seconds are cut, not rounded: 7.9 s gives 7.
  return static_cast<std::uint32_t>(std::max<std::int64_t>(0, secs));
}

}  // namespace sd_detail

using namespace sd_detail;

// ---- model files ---------------------------------------------------------------------

core::Result<SdModelPaths> sd_model_paths(const fs::path& models_dir, const std::vector<ModelFileSpec>& files) {
  // The three required roles are tested in the order main, vae, text_encoder, and the first one
  // missing is the one reported. Nothing here looks at the disk.
  SdModelPaths paths;
  const ModelFileSpec* main = find_file_by_role(files, "main");
  if (!main) return core::Error{sd_missing_role_text("main")};
  const ModelFileSpec* vae = find_file_by_role(files, "vae");
  if (!vae) return core::Error{sd_missing_role_text("vae")};
  const ModelFileSpec* encoder = find_file_by_role(files, "text_encoder");
  if (!encoder) return core::Error{sd_missing_role_text("text_encoder")};
  // Names are checked before the first one is joined, because joining an absolute name with
  // operator/ would discard models_dir.
  if (auto checked = check_file_names(files); !checked) return std::move(checked).error();
  paths.diffusion = models_dir / main->filename;
  paths.vae = models_dir / vae->filename;
  paths.text_encoder = models_dir / encoder->filename;
  if (const auto* vision = find_file_by_role(files, "llm_vision")) paths.vision = models_dir / vision->filename;
  // Folder and name are kept apart because the command line needs them in different places: the
  // folder as an option, the name inside the prompt.
  if (const auto* lora = find_file_by_role(files, "lora")) paths.lora = SdLora{models_dir, lora->filename};
  return paths;
}

core::Result<SdModelPaths> sd_model_paths(state::App& app, const std::vector<ModelFileSpec>& files) {
  // The folder is copied out under the config lock, so the path stays valid if the setting changes
  // later.
  const fs::path models_dir = app.state().config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  return sd_model_paths(models_dir, files);
}

bool sd_artifacts_ready(state::App& app, const std::vector<ModelFileSpec>& files) {
  auto paths = sd_model_paths(app, files);
  if (!paths) return false;
  const fs::path program =
      engine_binary_path(EngineKind::sd_cpp, engine_root_dir(app).dir);
  // The engine program counts as an artifact too, and optional files are required once the model
  // lists them. Only presence is tested, not size or content.
  std::vector<fs::path> needed{paths->diffusion, paths->vae, paths->text_encoder, program};
  if (paths->vision) needed.push_back(*paths->vision);
  if (paths->lora) needed.push_back(paths->lora->dir / paths->lora->file_name);
  return std::all_of(needed.begin(), needed.end(), exists_quietly);
}

bool sd_instance_artifacts_ready(state::App& app, const EngineInstance& instance) {
  return sd_artifacts_ready(app, instance.files);
}

core::Result<Capabilities> sd_engines(const EngineInputs& in) {
  // Fails on a file list that lacks a role or has a refused name. Files that are merely absent
  // from the disk do not stop the engine from being built.
  auto paths = sd_model_paths(in.app, in.files);
  if (!paths) return std::move(paths).error();
  Capabilities c;
  c.synthesis = std::make_shared<SdEngine>(in.app, std::move(*paths));
  return c;
}

// ---- recipe --------------------------------------------------------------------------

namespace sd {

std::optional<std::uint64_t> recipe_u64(std::string_view text) {
  // from_chars does not take a plus sign, so one is removed by hand. "+5" gives 5, while "++5",
  // "-1" and "+" give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" stops after two digits and is refused, as is a number
  // too large for 64 bits.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> recipe_u32(std::string_view text) {
  auto value = recipe_u64(text);
  // The range is tested before the cast, so 4294967296 is refused and does not wrap to 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

bool recipe_flag(std::string_view text) {
  if (text.size() != 4) return false;
  constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    // Setting bit 0x20 maps an upper-case ASCII letter to its lower-case form, 'T' (0x54) to 't'
    // (0x74), so "TRUE" and "True" match. Other words such as "1" or "yes" read as false.
    if ((text[i] | 0x20) != word[i]) return false;
  }
  return true;
}

core::Result<SdRecipe> read_recipe(std::string_view model, const std::optional<TextMap>& params) {
  const TextMap* map = present(params);
  // An empty map is treated like an absent one, so the message blames the whole recipe and not
  // just its first key.
  if (!map || map->empty()) {
    return core::Error{fmt::format("模型 {} 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）", model)};
  }
  const auto missing = [&](std::string_view key) {
    return core::Error{fmt::format("模型 {} 配方缺必填键 {}（服务端 model_meta.engineParams）", model, key)};
  };
  const auto invalid = [&](std::string_view key) { return core::Error{fmt::format("模型 {} 配方键 {} 非法数值", model, key)}; };

  SdRecipe recipe;
  struct NumberKey {
    std::string_view key;
    // A pointer to member lets one reader fill each of the numeric fields with the same two
    // failures, missing and invalid.
    std::uint32_t SdRecipe::*field;
  };
  const auto read_number = [&](NumberKey k) -> std::optional<core::Error> {
    auto text = text_of(*map, k.key);
    if (!text) return missing(k.key);
    auto value = recipe_u32(*text);
    if (!value) return invalid(k.key);
    recipe.*k.field = *value;
    return std::nullopt;
  };
  if (auto failed = read_number({"steps", &SdRecipe::steps})) return std::move(*failed);
  auto cfg = text_of(*map, "cfgScale");
  if (!cfg) return missing("cfgScale");
  // Kept as text and passed on exactly as written, so no digits change through a float conversion;
  // its value is not checked here.
  recipe.cfg_scale = std::move(*cfg);
  if (auto failed = read_number({"width", &SdRecipe::width})) return std::move(*failed);
  if (auto failed = read_number({"height", &SdRecipe::height})) return std::move(*failed);

  // These keys are optional: an absent one stays nullopt and its flag is left out of the command,
  // so the program's own default applies.
  recipe.sampling_method = text_of(*map, "samplingMethod");
  recipe.flow_shift = text_of(*map, "flowShift");
  recipe.model_args = text_of(*map, "modelArgs");
  recipe.vae_tiling = recipe_flag(text_of(*map, "vaeTiling").value_or(""));
  recipe.lora_strength = text_of(*map, "loraStrength");
  return recipe;
}

void apply_overrides(SdRecipe& recipe, const std::optional<TextMap>& options) {
  const TextMap* map = present(options);
  if (!map) return;
  for (auto [key, field] : {std::pair{"steps", &SdRecipe::steps}, std::pair{"width", &SdRecipe::width},
                            std::pair{"height", &SdRecipe::height}}) {
    auto text = text_of(*map, key);
    if (!text) continue;
    // An option that does not parse is skipped without an error and the recipe's value stays: with
    // steps 20, "abc" keeps 20 and "8" gives 8. Keys other than these three cannot be overridden.
    if (auto value = recipe_u32(*text)) recipe.*field = *value;
  }
}

std::uint64_t run_seed(const std::optional<TextMap>& options, std::chrono::system_clock::time_point now) {
  if (const TextMap* map = present(options)) {
    if (auto text = text_of(*map, "seed")) {
      // A seed that does not parse is treated like none, and the run falls through to the clock in
      // nanoseconds, so repeated requests normally differ.
      if (auto seed = recipe_u64(*text)) return *seed;
    }
  }
  return since_epoch(now, std::chrono::nanoseconds{});
}

std::string run_id(const std::optional<std::string>& inference_id, std::chrono::system_clock::time_point now) {
  // The caller's id is returned unchanged; making it fit for a file name is left to the place that
  // builds the path.
  if (inference_id) return *inference_id;
  return fmt::format("run-{}", since_epoch(now, std::chrono::milliseconds{}));
}

std::string prompt(const SdModelPaths& paths, const SdRecipe& recipe, std::string_view text) {
  // The tag needs both the file and a strength. With file "a.safetensors", strength "0.8" and text
  // "a cat", the result is "<lora:a.safetensors:0.8>a cat"; without a strength the text goes
  // through untouched.
  if (paths.lora && recipe.lora_strength) {
    return fmt::format("<lora:{}:{}>{}", paths.lora->file_name, *recipe.lora_strength, text);
  }
  return std::string(text);
}

std::vector<std::string> command_args(const SdModelPaths& paths, const SdRecipe& recipe, const std::string& prompt,
                                      std::uint64_t seed, const fs::path& output,
                                      const std::optional<fs::path>& reference) {
  // Each flag and each value is an element of its own, so a prompt with spaces or quotes remains
  // one argument.
  std::vector<std::string> args{
      "--diffusion-model", paths.diffusion.string(), "--vae", paths.vae.string(), "--llm", paths.text_encoder.string(),
      "-p", prompt, "--cfg-scale", recipe.cfg_scale, "--steps", std::to_string(recipe.steps),
      "-W", std::to_string(recipe.width), "-H", std::to_string(recipe.height), "--seed", std::to_string(seed),
      "-o", output.string()};
  // Adds a flag together with its value or not at all, so a flag can never take the next flag as
  // its value.
  const auto add = [&](const char* flag, const std::optional<std::string>& value) {
    if (!value) return;
    args.emplace_back(flag);
    args.push_back(*value);
  };
  add("--sampling-method", recipe.sampling_method);
  add("--flow-shift", recipe.flow_shift);
  add("--model-args", recipe.model_args);
  if (recipe.vae_tiling) args.emplace_back("--vae-tiling");
  if (paths.vision) add("--llm_vision", paths.vision->string());
  if (paths.lora) add("--lora-model-dir", paths.lora->dir.string());
  if (reference) add("-r", reference->string());
  return args;
}

std::optional<std::string> not_png_text(const std::vector<std::uint8_t>& bytes) {
  constexpr std::uint8_t signature[] = {0x89, 0x50, 0x4E, 0x47};
  // The length is tested first, which keeps the comparison inside the buffer. A PNG file opens
  // with an 8-byte signature, so anything shorter is refused; of those bytes the first four are
  // compared.
  if (bytes.size() >= 8 && std::equal(std::begin(signature), std::end(signature), bytes.begin())) return std::nullopt;
  return fmt::format("sd-cli 产物非 PNG（{} 字节，详见 sd-cpp.log）", bytes.size());
}

}  // namespace sd

// ---- the run ---------------------------------------------------------------------------

SdEngine::SdEngine(state::App& app, SdModelPaths paths) : app_(app), paths_(std::move(paths)) {}

Pending<SynthesisOutput> SdEngine::synthesize(SynthesisRequest request) {
  // Copies the parameters out, so the cache lock is not held over the waits below. Reading them
  // per run means a changed recipe takes effect with the next image.
  auto params = app_.state().engine_params_cache.with([&](const std::map<std::string, TextMap>& cache) {
    auto it = cache.find(request.model);
    return it == cache.end() ? std::optional<TextMap>() : std::optional<TextMap>(it->second);
  });
  auto recipe = sd::read_recipe(request.model, params);
  if (!recipe) co_return std::move(recipe).error();
  // Applied only after the recipe has been read in full, so options can change required values but
  // not stand in for missing ones.
  sd::apply_overrides(*recipe, request.options);

  const fs::path program =
      engine_binary_path(EngineKind::sd_cpp, engine_root_dir(app_).dir);
  auto folder = platform::private_temp_dir(app_.folders());
  if (!folder) co_return std::move(folder).error();
  // One time stamp serves both the fallback id and the fallback seed.
  const auto now = std::chrono::system_clock::now();
  const std::string id = sd::run_id(request.inference_id, now);
  SdRunFiles run{app_, *folder / fmt::format("sd-{}.png", platform::safe_file_name(id))};
  // A file left under the same name by an earlier run must go first; if the program wrote nothing,
  // the old image would be read as this run's result.
  remove_quietly(run.output());
  const auto started = std::chrono::steady_clock::now();

  auto log = open_sd_log(app_.folders().roaming / "logs" / "sd-cpp.log");
  if (!log) co_return std::move(log).error();

  const std::string text = sd::prompt(paths_, *recipe, request.text);
  // The command borrows the log descriptors, so both must stay open until the spawn has finished.
  ChildCommand command{program.string(),
                       sd::command_args(paths_, *recipe, text, sd::run_seed(request.options, now), run.output(),
                                        request.reference_image),
                       {}, log->first.get(), log->second.get()};
  // Captures the command by reference, which holds because this coroutine waits for the spawn
  // before its locals go away.
  auto spawn = [&app = app_, &command] { return spawn_engine_child(app, command); };
  // Starting a process can block, so it runs on the blocking pool and not on the thread that
  // drives the coroutines.
  auto child = co_await app_.runtime().spawn_blocking(std::move(spawn));
  // The child has its own copies by now, so these are closed, also when the spawn failed, and not
  // held for the length of the run.
  log->first.reset();
  log->second.reset();
  if (!child) co_return core::Error{fmt::format("启动 sd-cli 失败（{}）: {}", program.string(), child.error().text)};
  // From here on the child belongs to run, and dropping this coroutine during the wait still gets
  // it killed and reaped.
  run.adopt(std::move(*child));

  SdWaitEnd end = SdWaitEnd::exited;
  try {
    end = co_await wait_sd_child(run.child(), request.cancel.is_marked, std::chrono::seconds(request.timeout_secs));
  } catch (const std::exception& e) {
    // A handler cannot co_await, so the child is not ended here; the destructor of run takes care
    // of it.
    co_return core::Error{fmt::format("等待 sd-cli 退出失败: {}", e.what())};
  }
  if (end != SdWaitEnd::exited) {
    // Waits for the child's end before reporting, so the failure reaches the caller only once the
    // process is gone.
    co_await run.terminate();
    if (end == SdWaitEnd::cancelled) co_return core::Error{std::string(task_cancelled_text)};
    co_return core::Error{fmt::format("sd-cli 出图超时（>{}s，已终止子进程）", request.timeout_secs)};
  }
  // A child ended by a signal has no exit code, so this is asked first to name the signal.
  if (auto signal = run.child().term_signal()) {
    co_return core::Error{fmt::format("sd-cli 被信号 {} 终止（详见 sd-cpp.log）", *signal)};
  }
  // A missing code becomes -1 and so counts as a failure.
  const int code = run.child().exit_code().value_or(-1);
  if (code != 0) co_return core::Error{fmt::format("sd-cli 退出码 {}（详见 sd-cpp.log）", code)};

  auto png = core::read_file(run.output());
  if (!png) co_return core::Error{fmt::format("读取 sd-cli 产物失败（{}）: {}", run.output().string(), png.error().text)};
  // The bytes are in memory now, so the file can go at once; the destructor's later removal then
  // finds nothing and ignores that.
  remove_quietly(run.output());
  SynthesisOutput output{as_bytes(*png), std::nullopt, "image/png"};
  if (auto refused = sd::not_png_text(output.bytes)) co_return core::Error{std::move(*refused)};
  // Counted from before the log was opened, so the time includes the start of the program and the
  // reading of the file.
  output.duration_sec = whole_secs_since(started);
  co_return output;
}

}  // namespace engine
