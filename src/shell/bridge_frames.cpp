/*
 * Turns one text frame into a request, and answers and events into text. read_bridge_frame has
 * three outcomes: a null id, an id with a refusal, or an id with a name and args. Everything here
 * works on its arguments alone and shares no state.
 */
#include "shell/bridge_frames.h"

#include <limits>

#include "core/json.h"

namespace shell {

namespace {

namespace json = core::json;
using nlohmann::ordered_json;

constexpr std::string_view invalid_frame_text =
    "invalid frame: expected {\"type\":\"invoke\",\"id\":N,\"name\":…,\"args\":{…}}";

// The top level of a frame that failed the bounded reading, to find the id
// its refusal goes to; what lies below is skipped at any depth.
struct FrameHead {
  json::ScalarOnly id;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("BridgeFrame", field("id", &FrameHead::id).default_if_absent()).objects_only();
  }
};

// The parser stores non-negative integers as unsigned; the signed test covers values built
// otherwise. 7 passes, -1 and 7.0 do not.
bool is_page_id(const nlohmann::json& id) {
  return id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0);
}

nlohmann::json id_of(const nlohmann::json& frame) {
  if (!frame.is_object()) return nullptr;
  auto it = frame.find("id");
  return it != frame.end() && is_page_id(*it) ? *it : nlohmann::json();
}

// Bytes that are not valid UTF-8 become U+FFFD; with the default handler dump would throw.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

}  // namespace

BridgeRequest read_bridge_frame(std::string_view text) {
  BridgeRequest request;
  auto frame = json::decode<nlohmann::json>(text);
  if (!frame) {
    // The id is sought again without the depth limit, so a page waiting on an invoke nested too
    // deeply still gets a refusal.
    const auto head = json::decode<FrameHead>(text, json::Options{.max_depth = std::numeric_limits<int>::max()});
    if (head && is_page_id(head->id.value)) {
      request.id = head->id.value;
      request.refusal = "invalid frame: " + frame.error().reason;
    }
    return request;
  }
  request.id = id_of(*frame);
  if (request.id.is_null()) return request;
  auto type = frame->find("type");
  auto name = frame->find("name");
  // The end checks come before the dereferences. A type that is not a string, such as 5, compares
  // unequal and is refused too.
  if (type == frame->end() || *type != "invoke" || name == frame->end() || !name->is_string()) {
    request.refusal = std::string(invalid_frame_text);
    return request;
  }
  request.name = name->get<std::string>();
  const auto args = frame->find("args");
  request.args = (args == frame->end() || args->is_null()) ? nlohmann::json::object() : std::move(*args);
  return request;
}

std::string answer_frame(const nlohmann::json& id, bool ok, ordered_json value) {
  ordered_json reply = ordered_json::object();
  reply["type"] = "answer";
  reply["id"] = id;
  reply["ok"] = ok;
  reply["value"] = std::move(value);
  return dump(reply);
}

std::string event_frame(std::string_view name, const nlohmann::json& payload) {
  ordered_json event = ordered_json::object();
  event["type"] = "event";
  event["name"] = name;
  event["payload"] = payload;
  return dump(event);
}

}  // namespace shell
