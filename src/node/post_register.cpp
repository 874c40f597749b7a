/*
 * Brings local state in line with the platform's model catalog once a registration was accepted.
 * post_register_refresh fetches the catalog, then seeds the calibrators from the shared
 * catalog_seed map, downloads absent voice files into the models folder and hands the voice list
 * to loaded speech engines. Choosing files is kept apart from fetching them: the two list builders
 * only read, and download_voice_file does the network and disk work. A failed catalog fetch ends
 * the run, while a failed voice file is logged and the next one is tried.
 */
#include "node/post_register.h"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "inference/calibrator.h"
#include "model/models_dir.h"
#include "state/app.h"
#include "node/log.h"

namespace node {

namespace fs = std::filesystem;

namespace {

auto model_logger() { return core::logger("app_lib::model"); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The error_code overload does not throw for a file system error; a path that cannot be examined
// reads as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Holds voice_topup_running for one top-up and releases it however the
// top-up ends (also when its task is cancelled).
class TopupGuard {
 public:
  // exchange returns the former value: the first caller gets false and owns the flag, an
  // overlapping one gets true and does not, so its destructor leaves the first caller's flag set.
  explicit TopupGuard(std::atomic<bool>& flag) : flag_(flag), owned_(!flag.exchange(true)) {}
  ~TopupGuard() {
    if (owned_) flag_.store(false);
  }
  // A copy would also count as owner and clear the flag while the original top-up still runs.
  TopupGuard(const TopupGuard&) = delete;
  TopupGuard& operator=(const TopupGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_;
};

// Catalog names become paths in the models folder: only one plain component is taken.
bool usable_file_name(const model::RemoteModelCatalogItem& entry, const model::RemoteModelFile& file) {
  if (model::is_plain_file_name(file.filename)) return true;
  model_logger()->warn("音色文件名不是单一文件名，跳过: model={} file={}", entry.modelName,
                       core::debug_quoted(file.filename));
  return false;
}

// Reads catalog_seed, which the catalog fetch refreshes, so it has to run after that fetch.
void seed_calibrators(state::App& app) {
  for (const auto& instance : engine::list_instances(app)) {
    if (instance->kind != engine::EngineKind::llama) continue;
    const auto seed = app.state().catalog_seed.with([&](const std::map<std::string, double>& seeds) {
      auto it = seeds.find(instance->model_name);
      return it == seeds.end() ? std::optional<double>() : std::optional<double>(it->second);
    });
    // A model without a seed in the map keeps its calibrator untouched instead of being seeded
    // with zero.
    if (!seed || !instance->calibrator) continue;
    logger()->info("catalog seed refreshed after REGISTER: model={} seed={:.1f}", instance->model_name, *seed);
    inference::calibrator_set_seed(*instance->calibrator, *seed);
  }
}

core::Task<void> top_up_voice_files(state::App& app, const std::vector<model::RemoteModelCatalogItem>& catalog) {
  // The guard lives in the coroutine frame, so the flag stays held across every download awaited
  // below.
  TopupGuard guard{app.state().voice_topup_running};
  if (!guard.owned()) {
    model_logger()->info("音色补差已在进行，跳过本次重入");
    co_return;
  }
  const fs::path dir = app.state().config.get().modelsDir;
  // With an empty folder the joined paths would be relative to the working directory.
  if (dir.empty()) co_return;
  const auto missing = missing_voice_files(catalog, dir);
  if (missing.empty()) co_return;
  model_logger()->info("音色补差下载开始: {} 件", missing.size());
  // One file at a time, so one body is in memory at once. A file that failed stays absent, which
  // is what makes a later run pick it again.
  for (const auto& file : missing) {
    auto fetched = co_await download_voice_file(app, file, dir);
    if (!fetched) model_logger()->warn("音色文件补差失败（跳过，下轮重试）: {} → {}", file.filename, fetched.error().text);
  }
}

void refresh_speech_voices(state::App& app, const std::vector<model::RemoteModelCatalogItem>& catalog) {
  const auto voices = audio_cpp_voice_files(catalog);
  for (const auto& instance : engine::list_instances(app)) {
    if (instance->kind == engine::EngineKind::audiocpp && instance->synthesis) instance->synthesis->refresh_voices(voices);
  }
}

}  // namespace

bool is_voice_role(std::string_view role) {
  return starts_with(role, "voice_prompt") || starts_with(role, "voice_transcript");
}

std::vector<model::RemoteModelFile> missing_voice_files(const std::vector<model::RemoteModelCatalogItem>& catalog,
                                                        const fs::path& dir) {
  std::vector<model::RemoteModelFile> missing;
  for (const auto& entry : catalog) {
    bool main_present = false;
    for (const auto& file : entry.files) {
      // One main file on disk is enough for the entry. An unusable main name is passed over
      // without the warning that voice names get.
      if (file.role != "main" || !model::is_plain_file_name(file.filename)) continue;
      if (present(dir / file.filename)) {
        main_present = true;
        break;
      }
    }
    if (!main_present) continue;
    for (const auto& file : entry.files) {
      if (!is_voice_role(file.role)) continue;
      if (!usable_file_name(entry, file)) continue;
      if (!present(dir / file.filename)) missing.push_back(file);
    }
  }
  return missing;
}

std::vector<state::ModelFileSpec> audio_cpp_voice_files(const std::vector<model::RemoteModelCatalogItem>& catalog) {
  std::vector<state::ModelFileSpec> voices;
  for (const auto& entry : catalog) {
    if (entry.engineType != "audio_cpp") continue;
    for (const auto& file : entry.files) {
      if (!is_voice_role(file.role)) continue;
      if (!usable_file_name(entry, file)) continue;
      voices.push_back(state::ModelFileSpec{file.filename, file.role});
    }
  }
  return voices;
}

core::Task<core::Result<void>> download_voice_file(state::App& app, const model::RemoteModelFile& file,
                                                   const fs::path& dir) {
  core::http::Request request;
  request.url = file.downloadUrl;
  request.headers.emplace_back("user-agent", std::string(download_user_agent));
  request.total_timeout = voice_topup_timeout;
  request.follow_redirects = true;
  request.ca_file = app.settings().ca_file;
  auto reply = co_await core::http::send(app.runtime(), std::move(request));
  if (!reply) co_return core::Error{reply.error().text};
  if (reply->status < 200 || reply->status > 299) {
    auto phrase = core::http::reason_phrase(reply->status);
    co_return core::Error{fmt::format("HTTP {} {}", reply->status, phrase.empty() ? "<unknown status code>" : phrase)};
  }
  // An empty file would satisfy present() from then on and would not be fetched again.
  if (reply->body.empty()) co_return core::Error{"响应体为空"};
  // Presence is judged by existence alone, so a half-written file under the final name would pass
  // for a complete one.
  auto written = core::write_file_atomic(dir / file.filename, reply->body);
  if (!written) co_return written.error();
  co_return core::ok();
}

core::Task<void> post_register_refresh(state::App& app) {
  auto catalog = co_await model::fetch_model_catalog(app);
  if (!catalog) {
    logger()->warn("REGISTER 后 catalog 种子刷新失败（下次重连重试）: {}", catalog.error().text);
    co_return;
  }
  seed_calibrators(app);
  // The top-up comes first, so engines hear of the voices after the downloads were tried. If
  // another run holds the top-up, this returns at once and the refresh still happens.
  co_await top_up_voice_files(app, *catalog);
  refresh_speech_voices(app, *catalog);
}

}  // namespace node
