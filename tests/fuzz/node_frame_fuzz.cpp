// Fuzz target of the node frame reader and of what dispatch does next with a
// frame that reads: writes it out for the log and reads records from it.
// Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "node/frame.h"

namespace {

struct Question {
  std::string type;
  std::optional<nlohmann::json> instructions;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("Question", field("type", &Question::type), field("instructions", &Question::instructions))
        .min_array_elements(1);
  }
};

struct TaskLike {
  std::string inferenceId;
  nlohmann::json messages;
  std::uint64_t maxTokens = 0;
  std::optional<double> topP;
  std::optional<std::int64_t> topK;
  std::optional<std::map<std::string, std::string>> options;
  std::map<std::string, Question> questions;

  static constexpr auto json_record() {
    using namespace core::json;
    using T = TaskLike;
    return record("TaskLike", field("inferenceId", &T::inferenceId), field("messages", &T::messages),
                  field("maxTokens", &T::maxTokens).default_if_absent(), field("topP", &T::topP),
                  field("topK", &T::topK), field("options", &T::options),
                  field("questions", &T::questions).default_if_absent())
        .objects_only();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto frame = node::read_node_frame(text);
  if (!frame.message) return 0;
  (void)frame.message->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)core::json::decode_value<TaskLike>(*frame.message);
  (void)core::json::decode_value<nlohmann::json>(*frame.message);
  return 0;
}
