/*
 * Installs an engine package so that the old engine stays in place until the new one has proved
 * itself: files are downloaded and unpacked in a scratch folder, the program there is run once,
 * and then the folder is swapped in. download_engine drives this under the kind's lock and clears
 * the scratch folder afterwards. Disk work is handed to the blocking pool, with lambdas that own
 * copies of their paths. restore_cut_engine_swaps handles swaps that were interrupted.
 */
#include "download/install.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/engine_dir.h"
#include "download/failure_texts.h"
#include "download/package_download.h"
#include "download/package_files.h"
#include "engine/process.h"
#include "engine/job_object.h"
#include "state/app.h"
#include "download/log.h"

namespace download {

namespace fs = std::filesystem;
using engine::EngineKind;
using namespace std::chrono_literals;

namespace {


// A self test usually ends within milliseconds: the polls start short.
constexpr std::chrono::milliseconds first_exit_poll{1};
constexpr std::chrono::milliseconds exit_poll_pause{20};
// unpack_into_stage fills this folder and staged_folder picks it up later, so both must use the
// same name.
constexpr std::string_view staged_llama_name = "_staged_llama";

// The percent band of package file i of n: i·88/n to (i+1)·88/n.
int band_start(std::size_t i, std::size_t n) { return static_cast<int>(i * 88 / n); }

// Returns at the first failure without an error event or cleanup; download_engine does both. The
// paths are taken by value because the coroutine uses them after suspending.
core::Task<core::Result<std::string>> install_engine(state::App& app, EngineKind kind, fs::path root, fs::path scratch) {
  emit_download_progress(app, kind, 0, "detecting");

  const std::string backend = co_await package_backend(app, kind);
  auto policy = co_await fetch_engine_package_policy(app, kind, backend);
  if (!policy) co_return std::move(policy).error();
  if (policy->packages.empty()) co_return core::Error{std::string(texts::empty_policy)};
  const std::string type(engine::engine_type_code(kind));
  logger()->info("engine package policy: engine={} version={} packages={}", type, policy->version,
                 policy->packages.size());

  auto reset = [scratch, kind_dir = engine::engine_kind_dir(root, kind)] {
    return reset_scratch_dir(scratch, kind_dir);
  };
  // Must finish before the loop, since the archives and what is unpacked from them all land in
  // this folder.
  auto scratch_made = co_await app.runtime().spawn_blocking(std::move(reset));
  if (!scratch_made) co_return told_file_failure(scratch_made.error());

  const std::size_t n = policy->packages.size();
  for (std::size_t i = 0; i < n; ++i) {
    const EnginePackageFile& file = policy->packages[i];
    // Neighbouring bands share their border, so the download percentages join up: three files get
    // 0 to 29, 29 to 58 and 58 to 88.
    auto archive = co_await fetch_package_file(app, kind, file, scratch, root, band_start(i, n), band_start(i + 1, n));
    if (!archive) co_return std::move(archive).error();
    emit_download_progress(app, kind, 90, "extracting");
    auto unpack = [kind, path = *archive, name = file.fileName, scratch] {
      return unpack_into_stage(kind, path, name, scratch);
    };
    auto unpacked = co_await app.runtime().spawn_blocking(std::move(unpack));
    if (!unpacked) co_return std::move(unpacked).error();
  }

  emit_download_progress(app, kind, 95, "extracting");
  const fs::path kind_dir = engine::engine_kind_dir(root, kind);
  // A reinstall of llama keeps what its folder holds beside the package.
  const bool keep_others = kind == EngineKind::llama;
  auto exe = co_await swap_in_tested(app, kind, scratch, kind_dir, policy->exeName, texts::install_self_test_failed,
                                     keep_others);
  if (!exe) co_return std::move(exe).error();
  // Recorded after the swap has succeeded, so a failed install does not put the new version on
  // record.
  record_engine_package(app, kind, *policy);
  const std::string exe_text = core::path_text(*exe);
  logger()->info("engine {} ready at {}", type, exe_text);
  emit_download_progress(app, kind, 100, "done", exe_text);
  co_return exe_text;
}

// The folder that is to become the kind folder, built from what is unpacked
// in the scratch folder.
core::Result<fs::path> staged_folder(EngineKind kind, const fs::path& scratch, const fs::path& kind_dir) {
  // The llama files were already merged into one folder as they were unpacked. Other kinds were
  // unpacked straight into the scratch folder and are gathered here. Creating the llama folder
  // again does no harm when it exists.
  if (kind == EngineKind::llama) {
    const fs::path staged = scratch / staged_llama_name;
    if (auto made = core::create_dirs(staged); !made) return std::move(made).error();
    return staged;
  }
  return gather_flat_package(scratch, core::path_text(kind_dir.filename()));
}

core::Result<fs::path> swap_into_place(const fs::path& staged, const fs::path& scratch, const fs::path& kind_dir,
                                       const std::string& exe_name) {
  // Processes from the old folder are ended before it is replaced. The program is located again
  // afterwards because the caller needs its path in the final folder, not in the staged one.
  kill_engine_dir_processes(kind_dir);
  if (auto replaced = replace_kind_folder(staged, kind_dir, scratch); !replaced) return std::move(replaced).error();
  return locate_engine_program(kind_dir, exe_name);
}

}  // namespace

// Passes only when the program exits with code 0 within the limit. Spawning goes to the blocking
// pool, while the waiting is done by short sleeps that leave the thread free for other tasks.
core::Task<core::Result<void>> self_test_llama_server(state::App& app, fs::path exe, std::chrono::milliseconds limit) {
  if (!core::is_valid_utf8(exe.native())) co_return core::Error{std::string(texts::path_not_utf8)};
  engine::ChildCommand command;
  command.exe = exe.native();
  command.args = {"--version"};
  auto spawn = [&app, command] { return engine::spawn_engine_child(app, command); };
  auto child = co_await app.runtime().spawn_blocking(std::move(spawn));
  if (!child) co_return std::move(child).error();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause = first_exit_poll;
  while (!child->has_exited()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill();
      // The wait after the kill makes sure the child is gone before the caller deals with its
      // folder.
      co_await child->wait();
      co_return core::Error{"llama-server --version 30 秒未退出"};
    }
    co_await core::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms, so a quick exit is noticed at once and a slow
    // one costs few polls.
    pause = std::min(pause * 2, exit_poll_pause);
  }
  const auto code = child->exit_code();
  // A missing exit code counts as a failure as well: code 1 is shown as Some(1), a missing one as
  // None.
  if (code && *code == 0) co_return core::ok();
  const std::string shown = code ? fmt::format("Some({})", *code) : std::string("None");
  co_return core::Error{fmt::format("llama-server --version 异常退出（code={}），安装可能损坏", shown)};
}

core::Result<void> unpack_into_stage(EngineKind kind, const fs::path& archive, const std::string& file_name,
                                     const fs::path& scratch) {
  // Holds the first failure; the steps after it are skipped, but the removals at the end still
  // run.
  core::Result<void> unpacked = core::ok();
  if (kind == EngineKind::llama) {
    // One file at a time, so a name of an earlier package file wins over a later one.
    const fs::path unpack_dir = scratch / "_unpack";
    const fs::path staged = scratch / staged_llama_name;
    std::error_code ec;
    // Leftovers of an earlier package file would otherwise be merged a second time.
    fs::remove_all(unpack_dir, ec);
    unpacked = core::create_dirs(unpack_dir);
    if (unpacked) unpacked = core::create_dirs(staged);
    // Stands before the unpack so that only errors from creating the folders are reworded here.
    if (!unpacked) unpacked = told_file_failure(unpacked.error());
    if (unpacked) unpacked = unpack_package_file(archive, file_name, unpack_dir);
    if (unpacked) merge_files_flat(unpack_dir, staged);
    fs::remove_all(unpack_dir, ec);
  } else {
    unpacked = unpack_package_file(archive, file_name, scratch);
  }
  std::error_code ec;
  // The archive goes whether or not unpacking succeeded, which frees its space before the next
  // file is fetched; trying again means downloading again.
  fs::remove(archive, ec);
  return unpacked;
}

// Stages, tests, then swaps. A failure in the first two steps returns before kind_dir is touched.
// The caller supplies the text for a failed self test, and the detailed cause goes to the log.
core::Task<core::Result<fs::path>> swap_in_tested(state::App& app, EngineKind kind, fs::path scratch,
                                                  fs::path kind_dir, std::string exe_name,
                                                  std::string_view self_test_failed, bool keep_others) {
  auto stage = [kind, scratch, kind_dir, exe_name, keep_others]() -> core::Result<fs::path> {
    auto staged = staged_folder(kind, scratch, kind_dir);
    if (!staged) return staged;
    // The package must bring its program: an old one carried over is no test of it.
    auto exe = locate_engine_program(*staged, exe_name);
    if (!exe) return exe;
    if (keep_others) {
      // Done before the self test, so the program is tried in the folder as it will stand after
      // the swap.
      if (auto carried = carry_over_files(kind_dir, *staged); !carried) return told_file_failure(carried.error());
    }
    return *staged;
  };
  auto staged = co_await app.runtime().spawn_blocking(std::move(stage));
  if (!staged) co_return std::move(staged).error();

  const fs::path staged_exe = *staged / fs::path(exe_name);
  auto tested = co_await self_test_llama_server(app, staged_exe);
  if (!tested) {
    logger()->error("{}: {}", self_test_failed, tested.error().text);
    // The old engine, when there is one, is untouched and keeps its record.
    auto old_present = [kind_dir] {
      std::error_code ec;
      return fs::exists(kind_dir, ec);
    };
    const bool kept = co_await app.runtime().spawn_blocking(std::move(old_present));
    // With no kind folder left, a record would describe an engine that is not there.
    if (!kept) forget_engine_package(app, kind);
    co_return core::Error{std::string(self_test_failed)};
  }

  auto swap = [staged = *staged, scratch, kind_dir, exe_name] {
    return swap_into_place(staged, scratch, kind_dir, exe_name);
  };
  co_return co_await app.runtime().spawn_blocking(std::move(swap));
}

core::Task<core::Result<fs::path>> fetch_package_file(state::App& app, EngineKind kind, EnginePackageFile file,
                                                      fs::path scratch, fs::path root, int band_low, int band_high) {
  // The file name comes from the package policy, so turning it into a path can fail, and that is
  // settled before anything is downloaded.
  auto archive = package_archive_path(scratch, file.fileName);
  if (!archive) co_return std::move(archive).error();
  auto make_scratch = [scratch] { return core::create_dirs(scratch); };
  auto made = co_await app.runtime().spawn_blocking(std::move(make_scratch));
  if (!made) co_return told_file_failure(made.error());
  auto downloaded = co_await download_package_file(app, kind, file.downloadUrl, *archive, root, band_low, band_high);
  if (!downloaded) co_return std::move(downloaded).error();
  if (file.sha256) {
    // The program inside is run next: bytes that are not what the platform
    // announced are never unpacked.
    auto matched = check_package_digest(*downloaded, *file.sha256, file.fileName);
    if (!matched) {
      auto remove = [path = *archive] {
        std::error_code ec;
        fs::remove(path, ec);
      };
      co_await app.runtime().spawn_blocking(std::move(remove));
      co_return std::move(matched).error();
    }
  }
  co_return *archive;
}

// Builds the same pair of folders per kind that an install swaps between, so it looks where a cut
// swap left its pieces. It takes no kind lock and therefore must not run beside an install.
void restore_cut_engine_swaps(state::App& app) {
  const fs::path root = engine::engine_root_dir(app).dir;
  for (EngineKind kind : engine::engine_kinds()) {
    restore_cut_swap(engine::engine_kind_dir(root, kind), engine::extract_tmp_dir(root, kind));
  }
}

core::Task<core::Result<std::string>> download_engine(state::App& app, std::string engine_type) {
  const auto kind = engine::engine_kind_from_type(engine_type);
  // No error event here: the events are sent per kind, and there is none.
  if (!kind) co_return core::Error{fmt::format(fmt::runtime(texts::unknown_engine_type), engine_type)};
  // Held until the coroutine ends, so a second request for the same kind waits. The running check
  // comes after it, because an engine may have been started during that wait.
  auto guard = co_await engine::engine_kind_lock(app, *kind).lock();
  // Unpacking stops whatever runs from the kind's folder: a serving engine
  // would be killed under its tasks.
  if (is_engine_running(app, *kind)) {
    emit_download_error(app, *kind, texts::engine_running);
    co_return core::Error{std::string(texts::engine_running)};
  }
  const fs::path root = engine::engine_root_dir(app).dir;
  auto make_root = [root] { return core::create_dirs(root); };
  auto root_made = co_await app.runtime().spawn_blocking(std::move(make_root));
  if (!root_made) {
    auto failure = told_file_failure(root_made.error());
    emit_download_error(app, *kind, failure.text);
    co_return failure;
  }
  const fs::path scratch = engine::extract_tmp_dir(root, *kind);
  auto installed = co_await install_engine(app, *kind, root, scratch);
  // Whatever happened, nothing unpacked is left to fill the disk.
  auto clear = [scratch, kind_dir = engine::engine_kind_dir(root, *kind)] { clear_scratch_dir(scratch, kind_dir); };
  // Awaited while the lock is still held; otherwise it could delete the scratch folder of the next
  // install of this kind.
  co_await app.runtime().spawn_blocking(std::move(clear));
  // The single place that reports what install_engine returned, so each of its failures yields one
  // error event.
  if (!installed) emit_download_error(app, *kind, installed.error().text);
  co_return installed;
}

}  // namespace download
