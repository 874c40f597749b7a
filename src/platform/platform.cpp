/*
 * Works out the client's per-user folders from the environment and names the platform. Each XDG
 * variable is tried first, then a default below the home folder.
 */
#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace fs = std::filesystem;

namespace {

// An unset or empty HOME falls back to the user's entry in the password database.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  // A relative value is ignored like an unset one. The home folder is looked up only when the
  // variable gives nothing usable.
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<Folders> Folders::from_environment() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  auto cache = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!config || !data || !cache) return std::nullopt;
  return Folders{*config / app_identifier, *data / app_identifier, *cache / app_identifier};
}

std::string_view os_name() { return "linux"; }
std::string_view arch_name() { return "x86_64"; }
std::string_view arch_short() { return "x64"; }

}  // namespace platform
