#pragma once

// Credentials: the three token slots of AppState and auth.json, their copy
// across restarts. The file is sealed at rest (platform/data_protection.h) and
// written 0600 through a temporary file, one writer at a time. No operation
// here touches the network.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace state { class App; }

namespace credentials {

// The stored form of the three slots; none is written as null.
struct AuthData {
  std::optional<std::string> jwt;
  std::optional<std::string> node_token;
  std::optional<std::string> refresh_token;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("AuthData", field("jwt", &AuthData::jwt), field("node_token", &AuthData::node_token),
                  field("refresh_token", &AuthData::refresh_token))
        .objects_only();
  }
  bool operator==(const AuthData&) const = default;
};

// auth.json in the roaming data folder, resolved anew at every call.
std::filesystem::path auth_file_path(const state::App& app);

// The plain file form: two-space indent, all three keys, no final line break.
std::string to_file_text(const AuthData& data);
// The record from plain file text; nothing when it is not one JSON object of
// the three keys with string or null values.
std::optional<AuthData> parse_auth_text(std::string_view text);
// The record auth.json holds now (sealed or plain); nothing when it is
// missing or unreadable.
std::optional<AuthData> read_auth_file(const state::App& app);

// Fills the slots from auth.json once at start-up; an unreadable file leaves
// them empty. Logs "登录态恢复: 有凭据" or "无凭据".
void restore_login(state::App& app);

// True when the jwt slot holds a value (an empty text counts).
bool has_jwt(state::App& app);

// Seals and writes the record; a failure is logged as a warning and dropped
// (the slots stay as they are).
void write_auth_file(state::App& app, const AuthData& data);

// Writes one consistent copy of the three slots, taken under their locks in
// the order jwt, node_token, refresh_token. A failure is logged as a warning
// and returned with its cause; the slots stay as they are.
core::Result<void> save_credentials(state::App& app);
// save_credentials for callers that go on either way.
void persist_credentials(state::App& app);

namespace texts {
inline constexpr std::string_view logout_not_kept = "退出登录未能保存，重启后将恢复原登录: {}";
}  // namespace texts

// Logout: empties the slots and writes the emptied record. No event. When the
// record cannot be written, auth.json is removed or emptied in place instead;
// only when none of these holds does it fail ("退出登录未能保存…" with the
// write's cause): the next start would restore the login.
core::Result<void> clear_login(state::App& app);

// The login is lost for good: empties the slots and the stored login as
// clear_login does, then emits "auth-expired" with a null payload.
void invalidate_login(state::App& app);

}  // namespace credentials
