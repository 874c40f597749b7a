/*
 * Loads, checks and saves config.json, and brings an older engine folder into the present layout.
 * Loading runs in a fixed order: parse, replace refused folders for this run, fill empty ones,
 * migrate the engine layout, then save if one of the last two steps reported a change. Parsing is
 * all or nothing: a single field of the wrong type rejects the text, and load_config then sets the
 * file aside and goes on with defaults. The migration works on the same Config object, so its
 * result reaches both the caller and the file.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_json.h"
#include "core/fs.h"
#include "core/json_unique.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"

namespace config {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto logger() { return core::logger("app_lib::config"); }

// A missing key fails only when required and otherwise leaves out as it was. A key that is present
// must hold a string; null is refused too, unlike in read_optional_text.
bool read_text(const json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Null counts as absent, which lets the nulls written by to_json be read back.
bool read_optional_text(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_i64(const json& value, std::int64_t& out) {
  // The parser keeps non-negative integers as unsigned, so they need their own range check:
  // 9223372036854775808 is refused here instead of turning negative in the cast. Fractions and
  // forms like 3.0 fail the integer test below.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<std::int64_t>();
  return true;
}

std::optional<EnginePackageRecord> read_record(const json& value) {
  EnginePackageRecord r;
  // The array form is positional, version before buildNo, as in ["b1", 7], and must have exactly
  // two elements. The object form needs both keys but tolerates further ones.
  if (value.is_array()) {
    // A record may also come as the array of its fields.
    if (value.size() != 2 || !value[0].is_string() || !read_i64(value[1], r.buildNo)) return std::nullopt;
    r.version = value[0].get<std::string>();
    return r;
  }
  if (!value.is_object()) return std::nullopt;
  auto v = value.find("version");
  auto b = value.find("buildNo");
  if (v == value.end() || b == value.end() || !v->is_string() || !read_i64(*b, r.buildNo)) return std::nullopt;
  r.version = v->get<std::string>();
  return r;
}

}  // namespace

// modelsDir is the one key that must be present, though it may be empty. Unknown keys are ignored,
// and since to_json writes just the known fields, the next save drops them.
std::optional<Config> parse_config(std::string_view text) {
  auto parsed = core::parse_json_unique(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& obj = *parsed;
  Config c;
  if (!read_text(obj, "modelsDir", c.modelsDir, true)) return std::nullopt;
  if (!read_text(obj, "engineDir", c.engineDir, false)) return std::nullopt;
  if (!read_text(obj, "llamaServerPath", c.llamaServerPath, false)) return std::nullopt;
  if (!read_optional_text(obj, "concurrencyMode", c.concurrencyMode)) return std::nullopt;
  if (auto it = obj.find("engineBuildNo"); it != obj.end() && !it->is_null()) {
    std::int64_t n = 0;
    if (!read_i64(*it, n)) return std::nullopt;
    c.engineBuildNo = n;
  }
  if (!read_optional_text(obj, "engineVersion", c.engineVersion)) return std::nullopt;
  // Null or a missing key leaves the field untouched, while {} gives an empty map; to_json keeps
  // the two apart when writing. One bad record rejects the whole config.
  if (auto it = obj.find("enginePackages"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    std::map<std::string, EnginePackageRecord> packages;
    for (const auto& [type, value] : it->items()) {
      auto record = read_record(value);
      if (!record) return std::nullopt;
      packages.emplace(type, std::move(*record));
    }
    c.enginePackages = std::move(packages);
  }
  return c;
}

// Keys come out in the order of these assignments, and unset optionals are written as null rather
// than left out.
nlohmann::ordered_json to_json(const Config& c) {
  nlohmann::ordered_json j;
  j["modelsDir"] = c.modelsDir;
  j["engineDir"] = c.engineDir;
  j["llamaServerPath"] = c.llamaServerPath;
  j["concurrencyMode"] = c.concurrencyMode ? nlohmann::ordered_json(*c.concurrencyMode) : nullptr;
  j["engineBuildNo"] = c.engineBuildNo ? nlohmann::ordered_json(*c.engineBuildNo) : nullptr;
  j["engineVersion"] = c.engineVersion ? nlohmann::ordered_json(*c.engineVersion) : nullptr;
  if (c.enginePackages) {
    // Starts as an object so that an empty map is written as {}; a default-made value would come
    // out as null.
    auto packages = nlohmann::ordered_json::object();
    for (const auto& [type, record] : *c.enginePackages) {
      nlohmann::ordered_json r;
      r["version"] = record.version;
      r["buildNo"] = record.buildNo;
      packages[type] = std::move(r);
    }
    j["enginePackages"] = std::move(packages);
  } else {
    j["enginePackages"] = nullptr;
  }
  return j;
}

// Indented by two spaces, with non-ASCII text written as it is. The replace handler turns invalid
// UTF-8 into U+FFFD, where the default handler would throw and stop the save.
std::string to_file_text(const Config& c) {
  return to_json(c).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_compact_text(const Config& c) {
  return to_json(c).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path config_path(const platform::Folders& folders) { return folders.roaming / "config.json"; }

fs::path local_data_dir(const platform::Folders& folders) { return folders.local; }

namespace {

// The first free name of config.json.bad, config.json.bad.1, …: an earlier
// copy may hold what the user still needs.
fs::path free_bad_name(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  std::error_code ec;
  // symlink_status also sees a dangling link, so its name counts as taken. With .bad and .bad.1
  // present, the first pass sets .bad.1, the second .bad.2, and the third test finds that free.
  for (int n = 1; fs::exists(fs::symlink_status(bad, ec)); ++n) {
    bad = path;
    bad += ".bad." + std::to_string(n);
  }
  return bad;
}

// The file is kept beside config.json before defaults replace it, so package
// records are never lost silently.
void keep_unreadable_file(const fs::path& path) {
  std::error_code ec;
  const fs::path bad = free_bad_name(path);
  fs::rename(path, bad, ec);
  if (ec) {
    logger()->warn("config.json unreadable, could not keep a copy: {}", ec.message());
  } else {
    logger()->warn("config.json unreadable, kept as {} and replaced by defaults", core::debug_path(bad));
  }
}

// True means the field was empty and now holds the default, which load_config takes as a reason to
// save. The path is set even when the folder could not be created.
bool fill_default_dir(std::string& field, const fs::path& dir) {
  if (!field.empty()) return false;
  (void)core::create_dirs(dir);
  field = core::path_text(dir);
  return true;
}

// A folder value the settings command would refuse is not followed: a
// relative one would write into whatever the working folder is. The default
// serves this run; the file keeps the user's text to correct.
bool use_default_if_refused(std::string_view name, std::string& field, const fs::path& default_dir) {
  // Empty means not set rather than refused; it is left to the later fill_default_dir call, whose
  // result does get saved.
  if (field.empty()) return false;
  auto checked = check_folder_setting(name, field);
  if (checked) return false;
  // fill_default_dir leaves a non-empty field alone, so the refused text has to go first.
  field.clear();
  (void)fill_default_dir(field, default_dir);
  logger()->warn("config.json: {}，本次使用默认目录 {}", checked.error().text, field);
  return true;
}

}  // namespace

Config load_config(const platform::Folders& folders) {
  const fs::path path = config_path(folders);
  Config c;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = core::read_file(path);
    // A file that cannot be read and a text that does not parse are handled alike: both leave
    // parsed empty, and the file is set aside.
    std::optional<Config> parsed = text ? parse_config(*text) : std::nullopt;
    if (parsed) {
      c = std::move(*parsed);
    } else {
      keep_unreadable_file(path);
    }
  }
  // Taken before any folder is replaced, so that the save below can put the user's own text back.
  const Config as_read = c;
  const fs::path default_models = local_data_dir(folders) / "models";
  const fs::path default_engines = local_data_dir(folders) / "bin";
  // Runs before the filling step: a replaced field is no longer empty, so fill_default_dir then
  // reports no change and a refusal alone does not rewrite the file.
  const bool models_refused = use_default_if_refused(models_dir_name, c.modelsDir, default_models);
  const bool engines_refused = use_default_if_refused(engine_dir_name, c.engineDir, default_engines);
  bool changed = fill_default_dir(c.modelsDir, default_models);
  // The call stands left of ||, since the other way round a true changed would skip it. The same
  // holds for the migration below.
  changed = fill_default_dir(c.engineDir, default_engines) || changed;
  changed = migrate_engine_layout(folders, c) || changed;
  if (changed) {
    Config stored = c;
    // The caller gets the default while the file keeps what was typed. If modelsDir is "models"
    // and engineDir was empty, the save writes the new engineDir but "models" again.
    if (models_refused) stored.modelsDir = as_read.modelsDir;
    if (engines_refused) stored.engineDir = as_read.engineDir;
    save_config(folders, stored);
  }
  return c;
}

// For callers with no one to answer to: a failed save has already been logged by
// save_config_checked, so dropping the result hides nothing from the log.
void save_config(const platform::Folders& folders, const Config& c) { (void)save_config_checked(folders, c); }

core::Result<void> save_config_checked(const platform::Folders& folders, const Config& c) {
  const fs::path path = config_path(folders);
  (void)core::create_private_dirs(path.parent_path());
  std::string text;
  try {
    text = to_file_text(c);
  } catch (const std::exception& e) {
    logger()->warn("config serialise failed: {}", e.what());
    return core::Error{fmt::format(fmt::runtime(texts::save_failed), e.what())};
  }
  // Mode 0600 lets just the owner read and write the file.
  if (auto written = core::write_file_atomic(path, text, 0600); !written) {
    logger()->warn("config write failed: {}", written.error().text);
    return core::Error{fmt::format(fmt::runtime(texts::save_failed), written.error().text)};
  }
  logger()->info("config saved to {}", core::debug_path(path));
  return core::ok();
}

// Refuses embedded NULs, relative paths and paths that name something other than a folder. An
// empty value is not absolute and so is refused as well; callers for whom empty means unset must
// test that first, as use_default_if_refused does.
core::Result<void> check_folder_setting(std::string_view name, std::string_view value) {
  // System calls end a path at the first NUL, so the folder used would differ from the text that
  // was checked.
  if (value.find('\0') != std::string_view::npos) return core::Error{fmt::format("{}包含非法字符", name)};
  const fs::path folder{std::string(value)};
  // Relative names (".", "..", "models") would follow the working directory.
  if (!folder.is_absolute()) return core::Error{fmt::format("{}必须是绝对路径: {}", name, value)};
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  // A folder that does not exist yet passes, and so does one whose status cannot be read. Links
  // are followed, so a link to a folder is accepted.
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    return core::Error{fmt::format("{}不是文件夹: {}", name, value)};
  }
  return core::ok();
}

namespace {

// Files that belong to a llama runtime: its programs and shared libraries.
bool is_llama_runtime_file(const std::string& name) {
  // Searching backwards from position 0 can match just at the start, so this is a prefix test:
  // "llama-server" matches, "my-llama" does not.
  auto starts = [&](std::string_view s) { return name.rfind(s, 0) == 0; };
  // A release archive kept beside the runtime ("llama-b1.zip") is the user's.
  if (name.ends_with(".zip") || name.ends_with(".tar.gz") || name.ends_with(".tgz")) return false;
  // ".so" may stand anywhere in the name so that versioned libraries such as "vulkan.so.1" count.
  // Names are compared case-sensitively, and "readme.txt" matches nothing and stays.
  return starts("llama") || starts("ggml") || starts("lib") || name.find(".so") != std::string::npos ||
         name.ends_with(".dll") || name.ends_with(".dylib");
}

}  // namespace

// Works in two stages: the legacy program path is folded into engineDir, then runtime files at
// that root move into its llama folder. The result is true when either the config or the disk
// changed. Each early return hands back changed, so a cleared legacy field is still saved when no
// file moves.
bool migrate_engine_layout(const platform::Folders& folders, Config& c) {
  bool changed = false;
  const std::string default_root = core::path_text(local_data_dir(folders) / "bin");
  // The older layout is the client's own: its default folder, or the folder
  // its legacy field named. A folder the user chose is never touched.
  bool own_root = c.engineDir == default_root;
  if (!c.llamaServerPath.empty()) {
    const std::string default_program =
        core::path_text(local_data_dir(folders) / "bin" / std::string(platform::llama_server_program));
    fs::path legacy{c.llamaServerPath};
    // A path equal to the default program says nothing new and is merely cleared. Any other gives
    // its folder to engineDir: "/opt/old/llama-server" makes engineDir "/opt/old", even over a
    // value already set.
    if (c.llamaServerPath != default_program && legacy.has_parent_path()) {
      std::string parent = core::path_text(legacy.parent_path());
      if (!parent.empty() && parent != c.engineDir) {
        c.engineDir = parent;
        logger()->info("engine_dir migrated from legacy llama_server_path: {}", parent);
      }
      // By now parent has been copied into engineDir if it differed, so a root named by the legacy
      // field counts as the client's own.
      own_root = own_root || parent == c.engineDir;
    }
    // Cleared whichever way the tests above went, so the stale path cannot override engineDir
    // again on a later start.
    c.llamaServerPath.clear();
    changed = true;
  }

  // That layout had the program at the root and no llama folder; once the
  // folder stands, the migration is done.
  const fs::path root{c.engineDir};
  const fs::path llama_dir = root / "llama";
  std::error_code ec;
  // Links are not followed: a link called llama does not count as the finished folder, and goes on
  // to ensure_llama_dir, which moves it out of the way.
  if (!own_root || fs::is_directory(fs::symlink_status(llama_dir, ec))) return changed;
  // Without the program at the root there is no older layout to move, and no empty llama folder is
  // created.
  if (!fs::is_regular_file(root / std::string(platform::llama_server_program), ec)) return changed;

  if (auto prepared = ensure_llama_dir(llama_dir); !prepared) {
    logger()->warn("engine layout migration: prepare llama/ failed: {}", prepared.error().text);
    return changed;
  }

  // Only the runtime moves; archives and everything else stay where they are.
  bool moved = false;
  fs::directory_iterator it(root, ec);
  if (ec) return changed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // Real folders stay put. A link to a folder passes this test and is judged by its name, like a
    // file.
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    // The file ensure_llama_dir set aside, still here if its last rename failed or the client
    // stopped midway. It goes to the place meant for it, llama/llama, unless that name is taken.
    if (name == "llama_legacy_stash") {
      std::error_code x;
      if (!fs::exists(fs::symlink_status(llama_dir / "llama", x))) {
        fs::rename(entry.path(), llama_dir / "llama", x);
        moved = true;
      }
      continue;
    }
    if (!is_llama_runtime_file(name)) continue;
    std::error_code x;
    // A file already in llama/ wins and the one at the root stays, since a rename could replace
    // the target without notice.
    if (fs::exists(fs::symlink_status(llama_dir / name, x))) continue;
    std::error_code mv_ec;
    fs::rename(entry.path(), llama_dir / name, mv_ec);
    if (mv_ec) {
      logger()->warn("engine layout migration: move {} failed: {}", core::debug_path(entry.path()), mv_ec.message());
      // One file that cannot be moved does not hold up the others; it stays at the root.
      continue;
    }
    moved = true;
  }
  if (moved) logger()->info("engine layout migration done: root llama files moved into {}", llama_dir.string());
  return changed || moved;
}

// On success llama_dir is a real folder, not a link. Whatever else held the name is kept inside it
// as llama/llama.
core::Result<void> ensure_llama_dir(const fs::path& llama_dir) {
  std::error_code ec;
  // The path itself, links not followed: a link to a folder elsewhere would
  // let the merge write outside the engine root.
  const auto st = fs::symlink_status(llama_dir, ec);
  const bool stands = !ec && fs::exists(st);
  if (stands && !fs::is_directory(st)) {
    fs::path parent = llama_dir.has_parent_path() ? llama_dir.parent_path() : fs::path(".");
    fs::path stash = parent / "llama_legacy_stash";
    // The file holds the very name the folder needs, so it cannot move straight in. It takes three
    // steps: /opt/e/llama becomes /opt/e/llama_legacy_stash, the folder is created, and the stash
    // becomes /opt/e/llama/llama.
    fs::rename(llama_dir, stash, ec);
    if (ec) return core::Error{ec.message()};
    fs::create_directories(llama_dir, ec);
    if (ec) return core::Error{ec.message()};
    fs::rename(stash, llama_dir / "llama", ec);
    // Not an error for the caller, because the folder stands. The file remains under its stash
    // name, where the loop in migrate_engine_layout picks it up.
    if (ec) logger()->warn("llama colliding file restore failed: {}", ec.message());
    return core::ok();
  }
  // Succeeds without change when the folder already stands, and resets the ec that the status call
  // may have set for a missing path.
  fs::create_directories(llama_dir, ec);
  if (ec) return core::Error{ec.message()};
  return core::ok();
}

}  // namespace config
