/*
 * Reads the wanted mode from an event's JSON text and passes it on to the tray's check marks, so
 * only a payload that parses fully ever reaches the menu.
 */
#include "shell/tray.h"

#include <nlohmann/json.hpp>

namespace shell {

std::optional<bool> mode_from_payload(std::string_view payload) {
  // The last argument turns exceptions off; malformed text gives a discarded value, which fails
  // the object test.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto mode = json.find("mode");
  if (mode == json.end() || !mode->is_string()) return std::nullopt;
  if (*mode == "idle") return false;
  if (*mode == "full") return true;
  return std::nullopt;
}

void on_mode_changed_tray(Tray& tray, std::string_view payload) {
  if (auto full = mode_from_payload(payload)) tray.set_mode_checked(*full);
}

}  // namespace shell
