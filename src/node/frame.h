#pragma once

// Reading a text frame of the node WebSocket. Every frame, whatever its
// type, goes through the bounded reader first (at most 127 nested arrays and
// objects), so nothing recursive ever runs on a frame as it arrived.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace node {

struct NodeFrame {
  // The frame, when it reads as JSON within the bound.
  std::optional<nlohmann::json> message;
  // Otherwise the reader's failure (no position), and what the frame's top
  // level still says when it is an object: its "type" and "inferenceId"
  // when they are texts ("" and none otherwise).
  std::string failure;
  std::string type;
  std::optional<std::string> inference_id;
};

NodeFrame read_node_frame(std::string_view text);

}  // namespace node
