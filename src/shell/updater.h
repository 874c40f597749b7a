#pragma once

// The self-updater: asks the update endpoint for a newer release, downloads
// its package beside the running executable, verifies the package's minisign
// signature against the build's update key, and only then replaces the
// executable (rename over it, so a crash leaves the old or the new file,
// never half of one). The restart is the caller's.
//
// The endpoint (Settings::updater_endpoint) has {{target}}, {{arch}} and
// {{current_version}} filled with platform::os_name(), platform::arch_name()
// and the client version. It answers
//   204 No Content                    no update
//   200 {"version": "0.5.0",          the release (keys in this order; notes
//        "notes": "…",                and pub_date may be absent or null)
//        "pub_date": "2025-…",
//        "url": "https://…",          the package: the new executable itself
//        "signature": "…"}            its .minisig text, or that text in base64
// A release that is not newer than the client counts as none.
//
// While a package downloads, the event "updater-progress" goes to the page:
//   {"event":"started","contentLength":N or null}
//   {"event":"progress","chunkLength":N}   (pieces summed, at most ~10 a second)
//   {"event":"finished"}                   (download done; verify and install follow)

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/guarded.h"
#include "core/http.h"
#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace shell {

namespace updater_texts {
inline constexpr std::string_view no_public_key = "此版本不能自行更新（构建时未配置更新公钥），请到平台官网下载新版本安装包手动安装";
inline constexpr std::string_view check_failed = "检查更新失败: HTTP {}";
inline constexpr std::string_view not_found = "未发现可用更新，请稍后重试或联系管理员";
inline constexpr std::string_view busy = "更新正在进行中";
inline constexpr std::string_view download_failed = "更新下载失败: HTTP {}";
inline constexpr std::string_view write_failed = "无法写入更新文件: {}";
inline constexpr std::string_view install_failed = "更新安装失败: {}";
inline constexpr std::string_view no_executable = "无法确定程序文件位置，无法安装更新";
}  // namespace updater_texts

inline constexpr std::string_view update_progress_event = "updater-progress";

// The endpoint's answer for a release.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("UpdateRelease", field("version", &UpdateRelease::version),
                  field("notes", &UpdateRelease::notes), field("pub_date", &UpdateRelease::pub_date),
                  field("url", &UpdateRelease::url), field("signature", &UpdateRelease::signature));
  }
};

// What the page learns of a found release.
struct UpdateInfo {
  std::string version;
  std::string currentVersion;
  std::optional<std::string> date;
  std::optional<std::string> body;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("UpdateInfo", field("version", &UpdateInfo::version),
                  field("currentVersion", &UpdateInfo::currentVersion), field("date", &UpdateInfo::date),
                  field("body", &UpdateInfo::body));
  }
};
nlohmann::ordered_json to_json(const UpdateInfo& info);

// The endpoint with its placeholders filled.
std::string updater_url(std::string_view endpoint);

// Moves `staged` over `target` after giving it the target's permission bits
// (0755 when the target is missing) and syncing it; syncs the folder after.
core::Result<void> replace_executable(const std::filesystem::path& staged, const std::filesystem::path& target);

class Updater {
 public:
  // `executable`: the file to replace, the running program's path taken at
  // start (empty when unknown: installs then fail).
  Updater(state::App& app, std::filesystem::path executable);

  // The newer release, or none. Remembers it for install(). A build without
  // an update key asks all the same: only installing needs the key.
  core::Task<core::Result<std::optional<UpdateInfo>>> check();

  // Downloads, verifies and installs the release that the last check found,
  // which must be `version`. One install at a time. Refused at once when the
  // build has no update key.
  core::Task<core::Result<void>> install(std::string version);

  const std::filesystem::path& executable() const { return executable_; }

  // An update cut off by a kill or a crash leaves its package beside the
  // executable; removes those no running install holds. At start.
  void remove_interrupted_packages() const;

 private:
  // Remembers and describes a newer release of the endpoint's answer.
  core::Result<std::optional<UpdateInfo>> take_release(const core::http::HttpResult<core::http::Response>& reply);
  core::Result<void> install_blocking(const UpdateRelease& release);

  state::App& app_;
  std::filesystem::path executable_;
  core::Guarded<std::optional<UpdateRelease>> found_;
  std::atomic<bool> installing_{false};
};

}  // namespace shell
