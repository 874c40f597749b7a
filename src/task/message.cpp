/*
 * Reads a task frame into one of four variants and checks chat messages before they reach an
 * engine. deserialize_task_message picks the variant by the inferenceMode tag and lets that
 * variant's JSON record decode the whole frame; the accessors then visit whichever variant is
 * held. The two message checks return the first problem as text, or nothing, and
 * chat_messages_problem has to pass before media_parts_problem may run.
 */
#include "task/message.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace task {

namespace {

namespace json = core::json;

// The order must match TaskMessage::Variant: mode_name() indexes this array with the variant's
// index, and deserialize_task_message pairs each position with a type.
constexpr std::array<std::string_view, 4> mode_names{"autoregressive", "perception", "synthesis", "decision"};

// The reader's own wording for a value of the wrong kind ("invalid type:
// integer `1`, expected variant identifier").
core::Error invalid_type(const nlohmann::json& value, std::string_view expected) {
  return core::Error{json::invalid_type_text(value, expected)};
}

core::Error unknown_variant(std::string_view name) {
  return core::Error{fmt::format("unknown variant `{}`, expected one of `{}`", name, fmt::join(mode_names, "`, `"))};
}

template <class Record>
core::Result<TaskMessage> read_variant(const nlohmann::json& frame) {
  auto decoded = json::decode_value<Record>(frame);
  if (!decoded) return core::Error{std::move(decoded).error().reason};
  return TaskMessage{std::move(*decoded)};
}

}  // namespace

const std::string& TaskMessage::inference_id() const {
  // The explicit return type matters: with a deduced one the lambda would return a copy, and the
  // method a reference to a dead temporary.
  return std::visit([](const auto& t) -> const std::string& { return t.inferenceId; }, task_);
}

const std::string& TaskMessage::model() const {
  return std::visit([](const auto& t) -> const std::string& { return t.model; }, task_);
}

std::string_view TaskMessage::mode_name() const { return mode_names[task_.index()]; }

core::Result<TaskMessage> deserialize_task_message(const nlohmann::json& frame) {
  // find() on a non-object yields end(), so without this check such a frame would be reported as a
  // missing tag.
  if (!frame.is_object()) return invalid_type(frame, "internally tagged enum TaskMessage");
  const auto tag = frame.find("inferenceMode");
  if (tag == frame.end()) return core::Error{"missing field `inferenceMode`"};
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  // The variant reads every other key of the frame; the tag and "type" are
  // unknown to it and skipped.
  const auto& mode = tag->get_ref<const std::string&>();
  if (mode == mode_names[0]) return read_variant<AutoregressiveTask>(frame);
  if (mode == mode_names[1]) return read_variant<PerceptionTask>(frame);
  if (mode == mode_names[2]) return read_variant<SynthesisTask>(frame);
  if (mode == mode_names[3]) return read_variant<DecisionTask>(frame);
  return unknown_variant(mode);
}

std::optional<std::string> chat_messages_problem(const nlohmann::json& messages) {
  if (!messages.is_array()) return "messages: " + json::invalid_type_text(messages, "a sequence of messages");
  // An empty array passes, as the loop then has nothing to refuse.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    if (!message.is_object()) {
      return fmt::format("messages[{}]: {}", i, json::invalid_type_text(message, "a message object"));
    }
    const auto role = message.find("role");
    if (role == message.end()) return fmt::format("messages[{}]: missing field `role`", i);
    if (!role->is_string()) return fmt::format("messages[{}].role: {}", i, json::invalid_type_text(*role, "a string"));
    const auto content = message.find("content");
    // A null content counts as present here and is refused by the type check below.
    if (content == message.end()) return fmt::format("messages[{}]: missing field `content`", i);
    if (!content->is_string() && !content->is_array()) {
      return fmt::format("messages[{}].content: {}", i, json::invalid_type_text(*content, "a string or a sequence"));
    }
  }
  return std::nullopt;
}

std::optional<std::string> media_parts_problem(const nlohmann::json& messages, std::string_view model) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto content = messages[i].find("content");
    if (content == messages[i].end() || !content->is_array()) continue;
    for (std::size_t j = 0; j < content->size(); ++j) {
      const auto& part = (*content)[j];
      // For a part that is not an object, type is only a placeholder; the next line tests
      // is_object() first and never dereferences it.
      const auto type = part.is_object() ? part.find("type") : part.end();
      if (!part.is_object() || type == part.end() || !type->is_string()) continue;
      // Other types, such as text, give an empty medium and are passed over.
      const std::string_view medium = *type == "image_url" ? "图像" : *type == "input_audio" ? "音频" : "";
      if (medium.empty()) continue;
      // Both positions count from 0: an image as the second part of the first message is reported
      // at messages[0].content[1].
      return fmt::format("messages[{}].content[{}]: 模型 {} 不支持{}输入（未加载投影文件）", i, j, model, medium);
    }
  }
  return std::nullopt;
}

}  // namespace task
