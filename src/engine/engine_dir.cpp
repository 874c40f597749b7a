#include "engine/engine_dir.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "engine/instance.h"
#include "engine/kind_engines.h"
#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;

EngineRoot engine_root_dir(state::App& app) {
  auto dir = app.state().config.with([](const config::Config& c) { return c.engineDir; });
  if (!dir.empty()) return {fs::path(dir), true};
  return {config::local_data_dir(app.folders()) / "bin", false};
}

std::string default_engine_root_text(const state::App& app) {
  return core::path_text(config::local_data_dir(app.folders()) / "bin");
}

fs::path engine_binary_path(EngineKind kind, const fs::path& root) {
  return engine_kind_dir(root, kind) / std::string(engine_program(kind));
}

namespace {

// True when the group has no member but the file's owner: it is the owner's
// primary group and lists nobody else.
bool owners_own_group(uid_t owner, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found_pw = nullptr;
  if (::getpwuid_r(owner, &pw, buffer.data(), buffer.size(), &found_pw) != 0 || !found_pw) return false;
  if (pw.pw_gid != gid) return false;
  const std::string owner_name = pw.pw_name;
  std::vector<char> group_buffer(65536);
  struct group gr{};
  struct group* found_gr = nullptr;
  if (::getgrgid_r(gid, &gr, group_buffer.data(), group_buffer.size(), &found_gr) != 0 || !found_gr) return false;
  for (char** member = gr.gr_mem; member && *member; ++member) {
    if (owner_name != *member) return false;
  }
  return true;
}

std::optional<std::string> untrusted_because(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string shown = core::path_text(path);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format("引擎目录不安全：{} 的属主不是当前用户或 root，已拒绝运行其中的引擎程序", shown);
  }
  const bool others_write = (st.st_mode & S_IWOTH) != 0;
  const bool group_write = (st.st_mode & S_IWGRP) != 0 && !owners_own_group(st.st_uid, st.st_gid);
  if (others_write || group_write) {
    return fmt::format("引擎目录不安全：{} 可被其他用户写入（权限 {:04o}），已拒绝运行其中的引擎程序；"
                       "请执行 chmod go-w 去掉组和其他用户的写权限后重试",
                       shown, static_cast<unsigned>(st.st_mode & 07777));
  }
  return std::nullopt;
}

}  // namespace

core::Result<void> check_engine_folder(const fs::path& root, EngineKind kind) {
  const fs::path base = root.lexically_normal();
  const fs::path program = engine_binary_path(kind, base).lexically_normal();
  std::vector<fs::path> checked{program};
  if (const auto script = engine_script(kind); !script.empty()) {
    checked.push_back((engine_kind_dir(base, kind) / std::string(script)).lexically_normal());
  }
  // The root and each folder below it on the way to the program.
  fs::path dir = base;
  checked.push_back(dir);
  const fs::path below = program.parent_path().lexically_relative(base);
  for (const auto& part : below) {
    if (part.empty() || part == ".") continue;
    dir /= part;
    checked.push_back(dir);
  }
  for (const auto& path : checked) {
    if (auto why = untrusted_because(path)) return core::Error{std::move(*why)};
  }
  return core::ok();
}

fs::path extract_tmp_dir(const fs::path& root, EngineKind kind) {
  return root / ("_extract_tmp_" + std::string(engine_type_code(kind)));
}

core::AsyncSharedMutex& engine_kind_lock(state::App& app, EngineKind kind) {
  return app.state().engine_kind_locks.at(static_cast<std::size_t>(kind));
}

bool one_shot_artifacts_ready(state::App& app, const EngineInstance& instance) {
  if (const ArtifactsReady ready = kind_engines(instance.kind).artifacts_ready) return ready(app, instance);
  std::error_code ec;
  const fs::path models_dir = app.state().config.get().modelsDir;
  if (models_dir.empty() && !instance.files.empty()) return false;
  for (const auto& file : instance.files) {
    auto path = core::join_file_name(models_dir, file.filename);
    if (!path || !fs::exists(*path, ec)) return false;
  }
  return fs::exists(engine_binary_path(instance.kind, engine_root_dir(app).dir), ec);
}

}  // namespace engine
