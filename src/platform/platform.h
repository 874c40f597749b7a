#pragma once

// What stands in for the Windows facilities on Linux: folders, names of the
// operating system, the engine program table.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view app_identifier = "com.velmorastic.supply-client";

// The two per-user folders of the client, joined with the identifier.
struct Folders {
  std::filesystem::path roaming;  // config.json, auth.json, logs, machine_id
  std::filesystem::path local;    // default models and engine folders
  std::filesystem::path cache;    // scratch files; empty: under `local`

  // $XDG_CONFIG_HOME (default ~/.config), $XDG_DATA_HOME (default
  // ~/.local/share) and $XDG_CACHE_HOME (default ~/.cache); nothing when no
  // home folder can be found.
  static std::optional<Folders> from_environment();
};

// The operating-system name every query and message reports ("linux").
std::string_view os_name();
// The processor architecture as queries name it ("x86_64").
std::string_view arch_name();
// The short architecture of package names ("x64").
std::string_view arch_short();

// The llama server program name ("llama-server"). The engine kind table names
// every engine program; this one is here because the configuration's move of
// the older engine layout, below the engine module, looks for it too.
inline constexpr std::string_view llama_server_program = "llama-server";

}  // namespace platform
