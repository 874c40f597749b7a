/*
 * Transcribes audio by running the crispasr program as a child process, once per request. The
 * engine object holds just the two model paths, resolved from the file roles when it is built; the
 * recipe and the program path are looked up anew for each run. A run writes the audio to a
 * temporary file, starts the child with its output going to a shared log, and waits for its exit
 * while watching the deadline and the cancel mark. The result is the JSON file the child leaves,
 * returned as text. Local guards handle the child and the output path on each way out, so their
 * order of declaration matters.
 */
#include "engine/crispasr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/timing.h"
#include "engine/engine_dir.h"
#include "engine/instance.h"
#include "engine/job_object.h"
#include "engine/process.h"
#include "platform/private_temp.h"
#include "platform/unique_fd.h"
#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How often a run looks at the cancel mark, before scaling: a cancelled task may go on for up to
// about 5 seconds.
constexpr std::chrono::milliseconds crispasr_cancel_tick{5000};
constexpr std::uintmax_t crispasr_log_max_bytes = 10 * 1024 * 1024;

std::string crispasr_os_error(int err) { return std::system_category().message(err); }

fs::path crispasr_program(state::App& app) {
  return engine_binary_path(EngineKind::crispasr, engine_root_dir(app).dir);
}

fs::path models_dir_of(state::App& app) {
  return app.state().config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
}

// The error_code overload turns a path that cannot be examined into false instead of an exception.
bool is_program_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The engine log, appended by both output streams of the child. A log past
// 10 MiB starts afresh.
core::Result<platform::UniqueFd> open_crispasr_log(const fs::path& log) {
  if (auto made = core::create_private_dirs(log.parent_path()); !made) return made.error();
  std::error_code ec;
  // A log of exactly 10 MiB is kept. A failed removal is ignored, and the open below then goes on
  // appending to the old file.
  if (auto size = core::file_size(log); size && *size > crispasr_log_max_bytes) fs::remove(log, ec);
  // With O_APPEND each write lands at the current end, so both streams, and runs that overlap, do
  // not write over each other's text. Mode 0600 applies when the file is created.
  platform::UniqueFd fd{::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  if (!fd) return core::Error{crispasr_os_error(errno)};
  return fd;
}

// Kills the child of a run that ends before it does, the dropped run
// included; the job reaps it.
struct KillUnlessExited {
  // Refers to the caller's variable, so the guard must be declared after the child and thus be
  // destroyed before it.
  std::optional<EngineChild>& child;
  ~KillUnlessExited() {
    if (child && !child->has_exited()) child->kill();
  }
};

// Gives the wait the form of a task, so that it can be raced against pause_until. The child must
// outlive the task.
core::Task<void> child_exit(EngineChild& child) { co_await child.wait(); }

core::Task<void> pause_until(std::chrono::steady_clock::time_point when) {
  co_await core::sleep_for(when - std::chrono::steady_clock::now());
}

// Kills at once and waits for the end.
core::Task<void> kill_and_wait(EngineChild& child) {
  child.kill();
  co_await child.wait();
}

// The signal is asked for first, because a child ended by one has no ordinary exit code; -1 is
// printed when no code is known.
std::string exit_failure_text(const EngineChild& child) {
  if (auto signal = child.term_signal()) return fmt::format("crispasr 被信号 {} 终止（详见 crispasr.log）", *signal);
  return fmt::format("crispasr 退出码 {}（详见 crispasr.log）", child.exit_code().value_or(-1));
}

}  // namespace

// ---- recipe -------------------------------------------------------------------------

bool recipe_flag_value(std::string_view text) {
  // The length check keeps the indexing below in bounds and rules out padded text: "TRUE" and
  // "True" pass, while "1", "yes" and "true " do not.
  if (text.size() != 4) return false;
  constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// Stops at the first bad key in the order backend, chunkSeconds, maxNewTokens, so the error names
// one key even when several are wrong. The two flags cannot fail: an absent key or any text other
// than "true" reads as off.
core::Result<CrispAsrRecipe> read_crispasr_recipe(std::string_view model,
                                                  const std::optional<std::map<std::string, std::string>>& params) {
  if (!params || params->empty()) {
    return core::Error{fmt::format("模型 {} 缺生成配方（engineParams 为空：服务端 model_meta 配置缺失或未下发）", model)};
  }
  auto missing = [&](std::string_view key) {
    return core::Error{fmt::format("模型 {} 配方缺必填键 {}（服务端 model_meta.engineParams）", model, key)};
  };
  auto number = [&](std::string_view key) -> core::Result<std::uint64_t> {
    auto it = params->find(std::string(key));
    if (it == params->end()) return missing(key);
    auto value = core::unsigned_decimal(it->second);
    if (!value) return core::Error{fmt::format("模型 {} 配方键 {} 非法数值", model, key)};
    return *value;
  };
  auto flag = [&](std::string_view key) {
    auto it = params->find(std::string(key));
    return it != params->end() && recipe_flag_value(it->second);
  };

  CrispAsrRecipe recipe;
  auto backend = params->find("backend");
  if (backend == params->end()) return missing("backend");
  recipe.backend = backend->second;
  auto chunk = number("chunkSeconds");
  if (!chunk) return std::move(chunk).error();
  recipe.chunk_seconds = *chunk;
  auto tokens = number("maxNewTokens");
  if (!tokens) return std::move(tokens).error();
  recipe.max_new_tokens = *tokens;
  recipe.diarize_speakers = flag("diarizeSpeakers");
  recipe.np = flag("np");
  return recipe;
}

// Each flag and its value are separate elements. The value after "-of" is a path without
// extension; crispasr_transcribe looks for the result at that path plus ".json".
std::vector<std::string> crispasr_arguments(const CrispAsrRecipe& recipe, const fs::path& speaker_model,
                                            const fs::path& main_model, const fs::path& input_wav,
                                            const fs::path& output_base) {
  std::vector<std::string> args = {"--backend",        recipe.backend,
                                   "--chunk-seconds",  std::to_string(recipe.chunk_seconds),
                                   "--max-new-tokens", std::to_string(recipe.max_new_tokens)};
  if (recipe.diarize_speakers) args.emplace_back("--diarize-speakers");
  if (recipe.np) args.emplace_back("-np");
  // Elements of a braced list are const, so each is copied into part first and that copy is moved.
  for (auto part : {std::string("--titanet-model"), speaker_model.string(), std::string("-m"), main_model.string(),
                    std::string("-f"), input_wav.string(), std::string("-oj"), std::string("-of"),
                    output_base.string()}) {
    args.push_back(std::move(part));
  }
  return args;
}

// The id names both the audio file and the output of a run, hence the conversion of an inference
// id to a usable file name. Without one the wall clock gives it, such as "run-1700000000000"; a
// clock set before 1970 gives "run-0".
std::string crispasr_run_id(const std::optional<std::string>& inference_id) {
  if (inference_id) return platform::safe_file_name(*inference_id);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return fmt::format("run-{}", ms);
}

// ---- engine ---------------------------------------------------------------------------

CrispAsrEngine::CrispAsrEngine(state::App& app, fs::path main_model, fs::path speaker_model)
    : app_(app), main_model_(std::move(main_model)), speaker_model_(std::move(speaker_model)) {}

// The paths are copied into the run's own parameters, while the request is moved so that the audio
// is not duplicated.
Pending<std::string> CrispAsrEngine::perceive(PerceptionRequest request) {
  co_return co_await crispasr_transcribe(app_, main_model_, speaker_model_, std::move(request));
}

// Does not look at the disk; crispasr_artifacts_ready does that. The models folder is the one
// configured at this call, and an engine already built keeps its paths when the setting changes
// later.
core::Result<std::shared_ptr<CrispAsrEngine>> crispasr_model_paths(state::App& app,
                                                                   const std::vector<ModelFileSpec>& files) {
  const ModelFileSpec* main = find_file_by_role(files, "main");
  if (!main) return core::Error{std::string(crispasr_missing_main_text)};
  const ModelFileSpec* speaker = find_file_by_role(files, "speaker_embed");
  if (!speaker) return core::Error{std::string(crispasr_missing_speaker_text)};
  const fs::path models_dir = models_dir_of(app);
  auto main_path = core::join_file_name(models_dir, main->filename);
  if (!main_path) return std::move(main_path).error();
  auto speaker_path = core::join_file_name(models_dir, speaker->filename);
  if (!speaker_path) return std::move(speaker_path).error();
  return std::make_shared<CrispAsrEngine>(app, std::move(*main_path), std::move(*speaker_path));
}

// The other capabilities stay null, which marks their modes as not served.
core::Result<Capabilities> crispasr_engines(const EngineInputs& in) {
  auto engine = crispasr_model_paths(in.app, in.files);
  if (!engine) return std::move(engine).error();
  Capabilities c;
  c.perception = std::move(*engine);
  return c;
}

// Builds a throwaway engine to get the paths, so the answer reflects the folders configured now. A
// missing role or a refused file name counts as not ready, and the reason is dropped.
bool crispasr_artifacts_ready(state::App& app, const EngineInstance& instance) {
  auto engine = crispasr_model_paths(app, instance.files);
  if (!engine) return false;
  std::error_code ec;
  return fs::exists((*engine)->main_model(), ec) && fs::exists((*engine)->speaker_model(), ec) &&
         is_program_file(crispasr_program(app));
}

// ---- one run ----------------------------------------------------------------------------

core::Task<core::Result<std::string>> crispasr_transcribe(state::App& app, fs::path main_model,
                                                          fs::path speaker_model, PerceptionRequest request) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The parameters are copied out inside the callback, so the run holds no reference into the
  // cache across its awaits. A model without an entry yields nullopt, which read_crispasr_recipe
  // turns into an error.
  const auto params = app.state().engine_params_cache.with(
      [&](const std::map<std::string, std::map<std::string, std::string>>& cache)
          -> std::optional<std::map<std::string, std::string>> {
        auto it = cache.find(request.model);
        if (it == cache.end()) return std::nullopt;
        return it->second;
      });
  auto recipe = read_crispasr_recipe(request.model, params);
  if (!recipe) co_return std::move(recipe).error();

  const fs::path program = crispasr_program(app);
  const std::string run_id = crispasr_run_id(request.inference_id);
  const std::string wav_name = fmt::format("crispasr-{}.wav", run_id);
  auto temp_dir = platform::private_temp_dir(app.folders());
  if (!temp_dir) co_return core::Error{fmt::format("写入临时音频失败（{}）: {}", wav_name, temp_dir.error().text)};
  const fs::path output_base = *temp_dir / fmt::format("crispasr-out-{}", run_id);
  // Declared before the child and its guard, so it is destroyed after them. The suffix is appended
  // to the text because replacing the extension would cut an id containing a dot.
  platform::TempPathGuard output_json(fs::path(core::path_text(output_base) + ".json"));
  {
    std::error_code ec;
    // Clears what an earlier run with the same id may have left, which could otherwise be read as
    // this run's result. A missing file is the usual case, so the error is ignored.
    fs::remove(output_json.path(), ec);
  }

  auto input = platform::TempFile::create(*temp_dir, wav_name);
  if (!input) {
    co_return core::Error{
        fmt::format("写入临时音频失败（{}）: {}", core::path_text(*temp_dir / wav_name), input.error().text)};
  }
  auto written = input->write(std::string_view(reinterpret_cast<const char*>(request.input.data()),
                                               request.input.size()));
  // The close is checked as well, since a write error may surface there, and the child must find
  // the complete audio.
  if (written) written = input->close();
  if (!written) {
    co_return core::Error{fmt::format("写入临时音频失败（{}）: {}", core::path_text(input->path()), written.error().text)};
  }
  request.input = {};

  auto log = open_crispasr_log(app.folders().roaming / "logs" / "crispasr.log");
  if (!log) co_return std::move(log).error();
  // A duplicate shares the open file and its append mode, and gives the child's second output
  // stream a descriptor of its own.
  platform::UniqueFd err_fd{::fcntl(log->get(), F_DUPFD_CLOEXEC, 0)};
  if (!err_fd) co_return core::Error{crispasr_os_error(errno)};

  ChildCommand command{core::path_text(program),
                       crispasr_arguments(*recipe, speaker_model, main_model, input->path(), output_base),
                       {}, log->get(), err_fd.get()};
  // Starting a process can block, so it is handed to spawn_blocking. The captured references stay
  // valid because this coroutine is suspended until the call returns.
  auto spawn = [&app, &command] { return spawn_engine_child(app, command); };
  auto spawned = co_await app.runtime().spawn_blocking(std::move(spawn));
  // The parent has no more use for its log descriptors once the start was tried, whether or not it
  // worked.
  log->reset();
  err_fd.reset();
  if (!spawned) {
    co_return core::Error{fmt::format("启动 crispasr 失败（{}）: {}", core::path_text(program), spawned.error().text)};
  }
  std::optional<EngineChild> child{std::move(*spawned)};
  // Also covers the coroutine being destroyed while it is suspended in the loop below.
  KillUnlessExited kill_guard{child};

  const auto start = std::chrono::steady_clock::now();
  // The cap of one year keeps a huge timeout from overflowing the clock's arithmetic. A timeout of
  // 0 puts the deadline at the start, so the first wake ends a run that has not exited.
  const auto deadline = start + std::chrono::seconds(std::min<std::uint64_t>(request.timeout_secs, 86'400ull * 365));
  const auto tick = core::scaled(crispasr_cancel_tick);
  auto next_tick = start + tick;
  while (true) {
    // With a 5 second tick and a 12 second timeout the loop wakes at 5, 10 and 12 seconds.
    const auto wake = std::min(next_tick, deadline);
    auto exited = child_exit(*child);
    auto pause = pause_until(wake);
    // The side that finishes first cancels the other, so a tick abandons the current wait and the
    // next round starts a new one on the same child.
    auto race = std::move(exited) || std::move(pause);
    const auto first = co_await std::move(race);
    // Index 0 is the exit. The second test catches a child that ended just as the pause did, so a
    // finished run is not reported as timed out or cancelled.
    if (first.index() == 0 || child->has_exited()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Waiting for the end here means the child is gone before the temporary file objects are
      // destroyed.
      co_await kill_and_wait(*child);
      co_return core::Error{fmt::format("crispasr 推理超时（>{}s，已终止子进程）", request.timeout_secs)};
    }
    // Peeks without removing the mark. The function is empty for a request that no task made,
    // which then ends by exit or timeout alone.
    if (request.cancel.is_marked && request.cancel.is_marked()) {
      co_await kill_and_wait(*child);
      co_return core::Error{std::string(task_cancelled_text)};
    }
    // Advances from the planned time rather than from now, so delays in the loop do not add up.
    next_tick += tick;
  }

  // An absent exit code also compares unequal to 0, so a child ended by a signal takes this path
  // too.
  if (child->exit_code() != 0) co_return core::Error{exit_failure_text(*child)};
  auto text = core::read_file(output_json.path());
  if (!text) {
    co_return core::Error{fmt::format("读取 crispasr 输出失败（{}）: {}", core::path_text(output_json.path()),
                                      text.error().text)};
  }
  // The text is returned as it stands, without parsing the JSON here, so this is the one check
  // made on its content.
  if (!core::is_valid_utf8(*text)) {
    co_return core::Error{fmt::format("读取 crispasr 输出失败（{}）: {}", core::path_text(output_json.path()),
                                      "stream did not contain valid UTF-8")};
  }
  co_return std::move(*text);
}

}  // namespace engine
