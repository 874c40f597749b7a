#pragma once

// config.json: the user's local choices across restarts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform { struct Folders; }

namespace config {

struct EnginePackageRecord {
  std::string version;
  std::int64_t buildNo = 0;
  bool operator==(const EnginePackageRecord&) const = default;
};

// Fields in declaration order, which is also the order of the JSON keys.
struct Config {
  std::string modelsDir;
  std::string engineDir;
  std::string llamaServerPath;
  std::optional<std::string> concurrencyMode;
  std::optional<std::int64_t> engineBuildNo;
  std::optional<std::string> engineVersion;
  std::optional<std::map<std::string, EnginePackageRecord>> enginePackages;
  bool operator==(const Config&) const = default;
};

// The record from config.json text; nothing when it is not a readable Config
// (syntax, invalid UTF-8, a key twice, a wrong type, no modelsDir, a package
// record without version or buildNo). Unknown keys are skipped.
std::optional<Config> parse_config(std::string_view text);

// Pretty form of the file: two spaces, every key, nulls, no trailing newline.
std::string to_file_text(const Config& config);
// The compact form answered to the page (same keys, same order).
std::string to_compact_text(const Config& config);

std::filesystem::path config_path(const platform::Folders& folders);
std::filesystem::path local_data_dir(const platform::Folders& folders);

// Reads config.json, fills the default folders, migrates the older engine
// layout and rewrites the file when anything changed. Never fails. An
// unreadable file is kept beside it as config.json.bad before defaults are
// written.
Config load_config(const platform::Folders& folders);

// Writes the whole record through a temporary file; failures are logged only.
void save_config(const platform::Folders& folders, const Config& config);

// Names of the two folder settings, as the refusals below word them.
inline constexpr std::string_view models_dir_name = "模型目录";
inline constexpr std::string_view engine_dir_name = "引擎目录";

// A folder setting must be an absolute path without NUL that is not a file
// (a folder that does not exist yet is fine: it is made on first use).
// Otherwise the refusal names the setting (`name`) and the value.
core::Result<void> check_folder_setting(std::string_view name, std::string_view value);

// Moves the llama runtime files (program and libraries) of the client's older
// layout into the "llama" subfolder: only in the default engine folder or the
// one the legacy field named, only while that folder has no llama folder, and
// nothing is deleted. True when it changed the record or the files.
bool migrate_engine_layout(const platform::Folders& folders, Config& config);

// Makes `llama_dir` a real directory. A file or link that stands there is
// moved aside, the directory created, and the moved entry put inside it under
// the name "llama".
core::Result<void> ensure_llama_dir(const std::filesystem::path& llama_dir);

}  // namespace config
