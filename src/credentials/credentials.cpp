#include "credentials/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/data_protection.h"
#include "state/app.h"

namespace credentials {

namespace fs = std::filesystem;

namespace {

auto logger() { return core::logger("app_lib::auth"); }

// The key of the sealed file lives in the local data folder, apart from
// auth.json, so a copy of the roaming folder alone does not carry the tokens.
const fs::path& key_dir(const state::App& app) { return app.folders().local; }

// Callers hold auth_file_lock. A failure is a warning: the slots in memory
// no longer match what a restart will find.
core::Result<void> write_locked(state::App& app, const AuthData& data) {
  const fs::path path = auth_file_path(app);
  (void)core::create_dirs(path.parent_path());
  auto sealed = platform::protect_data(to_file_text(data), key_dir(app));
  if (!sealed) {
    logger()->warn("auth.json not saved: {}", sealed.error().text);
    return sealed.error();
  }
  if (auto written = core::write_file_atomic(path, *sealed, 0600); !written) {
    logger()->warn("auth.json not saved: {}", written.error().text);
    return written;
  }
  return core::ok();
}

// The stored login must not outlive a logout: when the emptied record cannot
// replace the file (a folder that takes no new file, a full disk), the file
// goes, or is cut to nothing in place; either reads as logged out at start.
core::Result<void> forget_stored_login(state::App& app) {
  std::lock_guard file{app.state().auth_file_lock};
  auto written = write_locked(app, AuthData{});
  if (written) return core::ok();
  const fs::path path = auth_file_path(app);
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) {
    logger()->warn("auth.json removed instead of rewritten");
    return core::ok();
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (synced) {
      logger()->warn("auth.json emptied in place ({} could not remove it)", ec.message());
      return core::ok();
    }
  }
  logger()->error("auth.json still holds the login that was left: {}", written.error().text);
  return core::Error{fmt::format(fmt::runtime(texts::logout_not_kept), written.error().text)};
}

void empty_slots(state::App& app) {
  auto& s = app.state();
  s.jwt.set(std::nullopt);
  s.node_token.set(std::nullopt);
  s.refresh_token.set(std::nullopt);
}

}  // namespace

fs::path auth_file_path(const state::App& app) { return app.folders().roaming / "auth.json"; }

std::string to_file_text(const AuthData& data) { return core::json::to_text(data, 2); }

std::optional<AuthData> parse_auth_text(std::string_view text) {
  auto parsed = core::json::decode<AuthData>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<AuthData> read_auth_file(const state::App& app) {
  auto raw = core::read_file(auth_file_path(app));
  if (!raw) return std::nullopt;
  if (!platform::is_protected(*raw)) return parse_auth_text(*raw);  // plain file of an older install
  auto plain = platform::unprotect_data(*raw, key_dir(app));
  if (!plain) return std::nullopt;
  return parse_auth_text(*plain);
}

void restore_login(state::App& app) {
  const AuthData data = read_auth_file(app).value_or(AuthData{});
  logger()->info("登录态恢复: {}", data.jwt ? "有凭据" : "无凭据");
  auto& s = app.state();
  if (data.jwt) s.jwt.set(data.jwt);
  if (data.node_token) s.node_token.set(data.node_token);
  if (data.refresh_token) s.refresh_token.set(data.refresh_token);
}

bool has_jwt(state::App& app) {
  return app.state().jwt.with([](const auto& v) { return v.has_value(); });
}

void write_auth_file(state::App& app, const AuthData& data) {
  std::lock_guard file{app.state().auth_file_lock};
  (void)write_locked(app, data);
}

void persist_credentials(state::App& app) { (void)save_credentials(app); }

core::Result<void> save_credentials(state::App& app) {
  auto& s = app.state();
  // The copy is taken inside the file lock, so the last writer always writes
  // the newest slots.
  std::lock_guard file{s.auth_file_lock};
  AuthData copy;
  {
    auto jwt = s.jwt.lock();
    auto node_token = s.node_token.lock();
    auto refresh_token = s.refresh_token.lock();
    copy = AuthData{jwt.value, node_token.value, refresh_token.value};
    refresh_token.lock.unlock();
    node_token.lock.unlock();
    jwt.lock.unlock();
  }
  return write_locked(app, copy);
}

core::Result<void> clear_login(state::App& app) {
  logger()->info("用户登出");
  empty_slots(app);
  return forget_stored_login(app);
}

void invalidate_login(state::App& app) {
  logger()->warn("登录态终态失效（refresh 缺失或被拒），清除凭据并通知前端下线");
  empty_slots(app);
  (void)forget_stored_login(app);
  app.emit("auth-expired", nullptr);
}

}  // namespace credentials
