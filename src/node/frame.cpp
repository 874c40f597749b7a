#include "node/frame.h"

#include <limits>

#include "core/json.h"

namespace node {

namespace {

namespace json = core::json;

// The top level of a frame that failed the bounded reading; what lies below
// is skipped without building it, at any depth.
struct FrameHead {
  json::ScalarOnly type;
  json::ScalarOnly inferenceId;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("NodeFrame", field("type", &FrameHead::type).default_if_absent(),
                  field("inferenceId", &FrameHead::inferenceId).default_if_absent())
        .objects_only();
  }
};

std::optional<std::string> text_of(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

NodeFrame read_node_frame(std::string_view text) {
  NodeFrame frame;
  auto message = json::decode<nlohmann::json>(text, json::Options{.positions = false});
  if (message) {
    frame.message = std::move(*message);
    return frame;
  }
  frame.failure = std::move(message).error().reason;
  const auto head =
      json::decode<FrameHead>(text, json::Options{.max_depth = std::numeric_limits<int>::max(), .positions = false});
  if (head) {
    frame.type = text_of(head->type.value).value_or("");
    frame.inference_id = text_of(head->inferenceId.value);
  }
  return frame;
}

}  // namespace node
