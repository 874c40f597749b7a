#pragma once

// The platform's task frame: one JSON object tagged by "inferenceMode", with
// the fields of its variant beside the tag. Reading checks presence, JSON
// type and integer range of each known key and nothing more; what the values
// mean is the business of the run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "engine/capabilities.h"

namespace task {

using StringMap = std::map<std::string, std::string>;
using engine::DecisionQuestionSpec;

struct AutoregressiveTask {
  std::string inferenceId;
  std::string model;
  nlohmann::json messages;  // passed to the engine unchanged, null included
  std::uint64_t maxTokens = 0;
  double temperature = 0.0;
  bool cachePrompt = false;
  std::uint64_t nKeep = 0;
  std::optional<double> topP;
  std::optional<std::int64_t> topK;
  std::optional<double> repeatPenalty;
  std::optional<bool> enableThinking;

  static constexpr auto json_record() {
    using namespace core::json;
    using T = AutoregressiveTask;
    return record("AutoregressiveTask", field("inferenceId", &T::inferenceId), field("model", &T::model),
                  field("messages", &T::messages), field("maxTokens", &T::maxTokens),
                  field("temperature", &T::temperature), field("cachePrompt", &T::cachePrompt),
                  field("nKeep", &T::nKeep), field("topP", &T::topP), field("topK", &T::topK),
                  field("repeatPenalty", &T::repeatPenalty), field("enableThinking", &T::enableThinking))
        .objects_only();
  }
};

struct PerceptionTask {
  std::string inferenceId;
  std::string model;
  std::string inputMediaUrl;
  std::string inputFormat;
  std::optional<StringMap> options;

  static constexpr auto json_record() {
    using namespace core::json;
    using T = PerceptionTask;
    return record("PerceptionTask", field("inferenceId", &T::inferenceId), field("model", &T::model),
                  field("inputMediaUrl", &T::inputMediaUrl), field("inputFormat", &T::inputFormat),
                  field("options", &T::options))
        .objects_only();
  }
};

struct SynthesisTask {
  std::string inferenceId;
  std::string model;
  std::string text;
  std::string outputMediaKey;
  std::string outputMediaUrl;
  std::optional<StringMap> options;
  std::optional<std::string> initMediaKey;
  std::optional<std::string> initMediaUrl;

  static constexpr auto json_record() {
    using namespace core::json;
    using T = SynthesisTask;
    return record("SynthesisTask", field("inferenceId", &T::inferenceId), field("model", &T::model),
                  field("text", &T::text), field("outputMediaKey", &T::outputMediaKey),
                  field("outputMediaUrl", &T::outputMediaUrl), field("options", &T::options),
                  field("initMediaKey", &T::initMediaKey), field("initMediaUrl", &T::initMediaUrl))
        .objects_only();
  }
};

struct DecisionTask {
  std::string inferenceId;
  std::string model;
  nlohmann::json state;  // null included
  std::map<std::string, DecisionQuestionSpec> questions;  // by question id

  static constexpr auto json_record() {
    using namespace core::json;
    using T = DecisionTask;
    return record("DecisionTask", field("inferenceId", &T::inferenceId), field("model", &T::model),
                  field("state", &T::state), field("questions", &T::questions))
        .objects_only();
  }
};

// One task, as one of its four variants. Never changed after reading.
class TaskMessage {
 public:
  using Variant = std::variant<AutoregressiveTask, PerceptionTask, SynthesisTask, DecisionTask>;

  explicit TaskMessage(Variant task) : task_(std::move(task)) {}

  const std::string& inference_id() const;
  const std::string& model() const;
  // "autoregressive", "perception", "synthesis" or "decision".
  std::string_view mode_name() const;
  const Variant& variant() const { return task_; }

 private:
  Variant task_;
};

// Reads a parsed task frame. The error is the reader's text naming the
// offending key, value or expectation, without a position.
core::Result<TaskMessage> deserialize_task_message(const nlohmann::json& frame);

// Why a chat task's messages cannot go to an engine, if they cannot: they
// must be an array of objects, each with a string "role" and a string or
// array "content". The engine would fail such a task as if it were sick.
std::optional<std::string> chat_messages_problem(const nlohmann::json& messages);

// For an engine that reads neither images nor audio (a llama model without a
// projector): the first image or audio part of the messages, named with the
// model. The engine would answer it with a server error, as if it were sick.
// The messages are as chat_messages_problem accepts them.
std::optional<std::string> media_parts_problem(const nlohmann::json& messages, std::string_view model);

}  // namespace task
