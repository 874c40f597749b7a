#pragma once

// Build constants and their run-time overrides.

#include <string>
#include <string_view>

namespace state {

inline constexpr std::string_view client_version = "0.4.9";
inline constexpr std::string_view product_name = "Velmorastic";

struct Settings {
  std::string api_base;          // service base URL, e.g. https://…/vmx
  std::string ws_url;            // node WebSocket URL without the token
  std::string updater_endpoint;  // with the {{target}}, {{arch}}, {{current_version}} placeholders
  std::string updater_pubkey;    // minisign public key (base64)
  std::string ca_file;           // extra trusted CA file, empty when none

  // The build constants, overridden by VELMORASTIC_API_BASE,
  // VELMORASTIC_WS_URL, VELMORASTIC_UPDATER_PUBKEY and VELMORASTIC_CA_FILE.
  static Settings from_environment();
  static Settings built_in();
};

}  // namespace state
