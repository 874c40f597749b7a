#pragma once

// The frames of the bridge WebSocket (see bridge.h), apart from the server
// that carries them. A frame from the page goes through the bounded reader
// (at most 127 nested arrays and objects) before anything else reads it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// What one text frame from the page asks for.
struct BridgeRequest {
  // The page's id: a non-negative integer. Null when the frame has none it
  // can be answered by; the frame is then dropped.
  nlohmann::json id;
  // When not empty, the frame is answered ok:false with this text and
  // nothing is invoked.
  std::string refusal;
  std::string name;
  nlohmann::json args;  // {} when missing or null, else as sent
};

BridgeRequest read_bridge_frame(std::string_view text);

// {"type":"answer","id":N,"ok":…,"value":…}
std::string answer_frame(const nlohmann::json& id, bool ok, nlohmann::ordered_json value);
// {"type":"event","name":…,"payload":…}
std::string event_frame(std::string_view name, const nlohmann::json& payload);

}  // namespace shell
