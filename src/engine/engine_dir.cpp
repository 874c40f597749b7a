/*
 * Works out where an engine's program and scratch folder lie, and refuses a program that another
 * user could have changed. Small predicates on owner and mode feed two verdicts, a strict one for
 * the engine's own files and one with a sticky-folder exception for the folders above; each yields
 * a refusal text or nothing. check_engine_folder judges the paths below the root by name, then
 * hands over to check_engine_root, which walks from / down to the root. check_program_path makes a
 * similar walk on open descriptors for the one path to be started, and there a missing entry is an
 * error instead of a pass.
 */
#include "engine/engine_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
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
  // An entry too long for the buffer makes the lookup return ERANGE. Like any failed lookup that
  // means "not the owner's own group", so doubt leads to a refusal.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found_pw = nullptr;
  if (::getpwuid_r(owner, &pw, buffer.data(), buffer.size(), &found_pw) != 0 || !found_pw) return false;
  if (pw.pw_gid != gid) return false;
  // The strings of `pw` point into `buffer`, so that buffer must outlive this copy; the group
  // lookup has a separate one.
  const std::string owner_name = pw.pw_name;
  std::vector<char> group_buffer(65536);
  struct group gr{};
  struct group* found_gr = nullptr;
  if (::getgrgid_r(gid, &gr, group_buffer.data(), group_buffer.size(), &found_gr) != 0 || !found_gr) return false;
  // An empty list passes, and so does one that names only the owner.
  for (char** member = gr.gr_mem; member && *member; ++member) {
    if (owner_name != *member) return false;
  }
  return true;
}

std::string unsafe_owner_text(const fs::path& path) {
  return fmt::format("引擎目录不安全：{} 的属主不是当前用户或 root，已拒绝运行其中的引擎程序", core::path_text(path));
}

std::string unsafe_write_text(const fs::path& path, mode_t mode) {
  // The mask drops the file-type bits: a regular file's st_mode of 0100775 is shown as 0775, the
  // form chmod takes.
  return fmt::format("引擎目录不安全：{} 可被其他用户写入（权限 {:04o}），已拒绝运行其中的引擎程序；"
                     "请执行 chmod go-w 去掉组和其他用户的写权限后重试",
                     core::path_text(path), static_cast<unsigned>(mode & 07777));
}

// Root's files are accepted because root can write anywhere, whatever the mode says.
bool owned_by_us_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// The group is looked up only when its write bit is set. Mode 0775 passes if the group is the
// owner's own; 0777 fails in either case.
bool others_may_write(const struct stat& st) {
  const bool others_write = (st.st_mode & S_IWOTH) != 0;
  const bool group_write = (st.st_mode & S_IWGRP) != 0 && !owners_own_group(st.st_uid, st.st_gid);
  return others_write || group_write;
}

// A file or folder of the engine itself: ours or root's, and no one else's to write.
std::optional<std::string> untrusted_because(const fs::path& path, const struct stat& st) {
  if (!owned_by_us_or_root(st)) return unsafe_owner_text(path);
  if (others_may_write(st)) return unsafe_write_text(path, st.st_mode);
  return std::nullopt;
}

// stat follows links, so the owner and mode judged are those of the target, not of the link.
std::optional<std::string> untrusted_because(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return untrusted_because(path, st);
}

// A folder on the way to the engine: as strict, except that a sticky folder
// others may write lets nobody but its owner and root rename what it holds,
// so it passes when the next entry on the way is ours or root's (or not
// there yet: whoever makes it owns it, and is judged then).
std::optional<std::string> untrusted_ancestor(const fs::path& path, const struct stat& st,
                                              const struct stat* next) {
  // The owner comes first because the sticky bit does not bind a folder's owner, who may still
  // rename what it holds.
  if (!owned_by_us_or_root(st)) return unsafe_owner_text(path);
  if (!others_may_write(st)) return std::nullopt;
  // With /tmp at mode 1777, a next entry of ours passes and one owned by another ordinary user is
  // refused.
  if ((st.st_mode & S_ISVTX) != 0 && (!next || owned_by_us_or_root(*next))) return std::nullopt;
  return unsafe_write_text(path, st.st_mode);
}

// The absolute path with the links of its existing part resolved.
fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  // Made absolute first because the callers walk down from root_path(), which is empty for a
  // relative path.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

}  // namespace

core::Result<void> check_engine_folder(const fs::path& root, EngineKind kind) {
  // Root and program are both normalized, so the relative path between them splits into plain
  // folder names.
  const fs::path base = root.lexically_normal();
  const fs::path program = engine_binary_path(kind, base).lexically_normal();
  std::vector<fs::path> checked{program};
  if (const auto script = engine_script(kind); !script.empty()) {
    checked.push_back((engine_kind_dir(base, kind) / std::string(script)).lexically_normal());
  }
  // The root and each folder below it on the way to the program.
  fs::path dir = base;
  checked.push_back(dir);
  // For root /e and program /e/k/b/p this is k/b, and the list ends up as the program, /e, /e/k
  // and /e/k/b, plus a script if the kind has one.
  const fs::path below = program.parent_path().lexically_relative(base);
  for (const auto& part : below) {
    // A program directly in the root gives ".", which would only repeat the root.
    if (part.empty() || part == ".") continue;
    dir /= part;
    checked.push_back(dir);
  }
  for (const auto& path : checked) {
    if (auto why = untrusted_because(path)) return core::Error{std::move(*why)};
  }
  return check_engine_root(base);
}

core::Result<void> check_engine_root(const fs::path& root) {
  const fs::path resolved = resolved_path(root);
  // Each folder from / down, judged with the entry that follows it.
  fs::path dir = resolved.root_path();
  struct stat dir_stat{};
  if (::lstat(dir.c_str(), &dir_stat) != 0) return core::ok();
  for (const auto& part : resolved.relative_path()) {
    if (part.empty() || part == ".") continue;
    const fs::path next = dir / part;
    struct stat next_stat{};
    const bool next_exists = ::lstat(next.c_str(), &next_stat) == 0;
    // A folder can be judged only once the next entry has been looked up, since the sticky rule
    // depends on that entry's owner.
    if (auto why = untrusted_ancestor(dir, dir_stat, next_exists ? &next_stat : nullptr)) {
      return core::Error{std::move(*why)};
    }
    // Nothing can exist below a missing entry, and each folder above it has been judged by now.
    if (!next_exists) return core::ok();
    dir = next;
    dir_stat = next_stat;
  }
  // Reached only when the whole path exists. The root itself gets the strict rule: a sticky root
  // that others may write is refused.
  if (auto why = untrusted_because(dir, dir_stat)) return core::Error{std::move(*why)};
  return core::ok();
}

core::Result<fs::path> check_program_path(const fs::path& program) {
  const fs::path resolved = resolved_path(program);
  // Reads errno when called, so it must come straight after the failing call, before anything else
  // can overwrite it.
  auto os_failure = [] { return core::Error{std::system_category().message(errno)}; };
  fs::path shown = resolved.root_path();
  // O_PATH is enough for fstat and openat and needs no read permission on the folder or, later, on
  // the program.
  platform::UniqueFd dir{::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  struct stat dir_stat{};
  if (!dir || ::fstat(dir.get(), &dir_stat) != 0) return os_failure();
  std::vector<fs::path> parts;
  for (const auto& part : resolved.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  // The path was / itself, so there is no program name to open.
  if (parts.empty()) return core::Error{std::system_category().message(EISDIR)};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const fs::path next_shown = shown / parts[i];
    // A link met here was put in after the path was resolved: refused.
    platform::UniqueFd next{::openat(dir.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC |
                                                                      (last ? 0 : O_DIRECTORY))};
    struct stat next_stat{};
    if (!next || ::fstat(next.get(), &next_stat) != 0) return os_failure();
    if (auto why = untrusted_ancestor(shown, dir_stat, &next_stat)) return core::Error{std::move(*why)};
    // O_DIRECTORY turns away a link in the middle of the path, but O_PATH with O_NOFOLLOW opens a
    // link in the last place as itself. It is not a regular file, so it cannot get past these
    // tests.
    if (last) {
      if (auto why = untrusted_because(next_shown, next_stat)) return core::Error{std::move(*why)};
      if (!S_ISREG(next_stat.st_mode)) return core::Error{std::system_category().message(EACCES)};
      return next_shown;
    }
    // Descriptor, stat and shown path must step down together: the next round opens relative to
    // `dir` and judges `shown` by `dir_stat`.
    dir = std::move(next);
    dir_stat = next_stat;
    shown = next_shown;
  }
  return core::Error{std::system_category().message(ENOENT)};
}

fs::path extract_tmp_dir(const fs::path& root, EngineKind kind) {
  return root / ("_extract_tmp_" + std::string(engine_type_code(kind)));
}

// The enum's number is the index, so the table needs an entry for each kind.
core::AsyncSharedMutex& engine_kind_lock(state::App& app, EngineKind kind) {
  return app.state().engine_kind_locks.at(static_cast<std::size_t>(kind));
}

bool one_shot_artifacts_ready(state::App& app, const EngineInstance& instance) {
  // A kind's own check replaces the generic one below entirely; its program and files are not
  // looked at again here.
  if (const ArtifactsReady ready = kind_engines(instance.kind).artifacts_ready) return ready(app, instance);
  std::error_code ec;
  const fs::path models_dir = app.state().config.get().modelsDir;
  // An unset models folder matters only when there are files to find; without files the program
  // alone decides.
  if (models_dir.empty() && !instance.files.empty()) return false;
  for (const auto& file : instance.files) {
    auto path = core::join_file_name(models_dir, file.filename);
    // A file name that cannot be joined counts as not ready, and the error_code overload makes a
    // failed lookup read as "missing" instead of throwing.
    if (!path || !fs::exists(*path, ec)) return false;
  }
  return fs::exists(engine_binary_path(instance.kind, engine_root_dir(app).dir), ec);
}

}  // namespace engine
