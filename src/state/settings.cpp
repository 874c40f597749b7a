/*
 * Fills Settings from the build constants, then lets environment variables replace single fields;
 * the updater endpoint follows whichever API base wins.
 */
#include "state/settings.h"

#include <cstdlib>

#include "build_config.h"

namespace state {

namespace {
void override_from(const char* var, std::string& field) {
  // A variable set to an empty string counts as unset and leaves the built-in value.
  if (const char* v = std::getenv(var); v && *v) field = v;
}
std::string updater_endpoint_for(const std::string& base) {
  return base + "/supplier-client/updater?target={{target}}&arch={{arch}}&current_version={{current_version}}";
}
}  // namespace

Settings Settings::built_in() {
  Settings s;
  s.api_base = VELMORASTIC_BUILD_API_BASE;
  s.ws_url = VELMORASTIC_BUILD_WS_URL;
  s.updater_pubkey = VELMORASTIC_BUILD_UPDATER_PUBKEY;
  s.updater_endpoint = updater_endpoint_for(s.api_base);
  return s;
}

Settings Settings::from_environment() {
  Settings s = built_in();
  override_from("VELMORASTIC_API_BASE", s.api_base);
  override_from("VELMORASTIC_WS_URL", s.ws_url);
  override_from("VELMORASTIC_UPDATER_PUBKEY", s.updater_pubkey);
  override_from("VELMORASTIC_CA_FILE", s.ca_file);
  // built_in() derived this from the compiled-in base, so it is derived again after the override.
  s.updater_endpoint = updater_endpoint_for(s.api_base);
  return s;
}

}  // namespace state
