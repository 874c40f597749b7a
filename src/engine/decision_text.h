#pragma once

// Decision questions as the scoring methods read them: the question's kind,
// its text and its options, checked from the question's type and criteria;
// and the two plain-text renderings of JSON values that models are shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/capabilities.h"

namespace engine {

enum class QuestionKind : std::uint8_t { choice = 0, noul = 1, score = 2 };

// For the decision head: the options are plain texts.
struct HeadQuestion {
  std::string text;
  std::vector<std::string> options;
  QuestionKind kind = QuestionKind::choice;
};

// For the readout: each option is (code, text).
struct ReadoutQuestion {
  std::string text;
  std::vector<std::pair<std::string, std::string>> options;
  QuestionKind kind = QuestionKind::choice;
};

core::Result<HeadQuestion> parse_head_criteria(const DecisionQuestionSpec& spec);
core::Result<ReadoutQuestion> parse_decision_criteria(const DecisionQuestionSpec& spec);

// Lists as "- " lines, objects as "key: value" lines, indented two spaces a level.
void render_value_indented(const nlohmann::json& value, unsigned level, std::string& out);
std::string render_value_indented(const nlohmann::json& value, unsigned level = 0);
// "label: text", or the label alone when there is nothing to show.
std::string render_labeled_value(std::string_view label, const nlohmann::json* value);
// The text alone, or the label when there is nothing to show.
std::string render_option_text(std::string_view label, const nlohmann::json* value);
// A compact JSON-like text: ", " and ": " separators, keys sorted.
std::string json_value_to_text(const nlohmann::json& value);

}  // namespace engine
