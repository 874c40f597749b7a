#pragma once

// This machine's identity as the platform knows it: stable across restarts,
// never the raw system identifier.
//
// On Linux it is derived from /etc/machine-id (else /var/lib/dbus/machine-id)
// as an application-specific keyed hash, so the value we send cannot be
// matched with what other programs see. Without a usable system id the
// client keeps its own random id in the file machine_id of the roaming
// folder; the file is created exclusively, so two first starts agree.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Folders;

// Where the identity may come from, in order of preference.
struct MachineIdSources {
  std::vector<std::filesystem::path> system_files;  // systemd/D-Bus machine-id files
  std::filesystem::path id_file;                    // the client's own machine_id file
};
MachineIdSources default_machine_id_sources(const platform::Folders& folders);

// The identity from the sources, without touching AppState: the keyed hash of
// the first system file that holds a 32-digit hex id, else the trimmed
// content of id_file, else a new random id written to id_file exclusively
// (when another start wrote it first, its id is taken).
std::string compute_machine_id(const MachineIdSources& sources);

// HMAC-SHA256 keyed with the application identifier over the system id (hex
// digits, lower-cased), cut to 32 lower-case hex digits.
std::string app_specific_machine_id(std::string_view system_id);

// The MachineGuid of the output of `reg query HKLM\SOFTWARE\Microsoft\Cryptography
// /v MachineGuid` (the Windows client's source): the first token after
// "MachineGuid" on a line that has a '-' and at least 36 bytes, taken from
// the first such line, with '-', '{' and '}' removed and lower-cased.
// Nothing when no line has one.
std::optional<std::string> parse_reg_machine_guid(std::string_view reg_output);

}  // namespace platform
