#pragma once

// One question's answer from its option probabilities: the chosen option or
// the expected level, rounded probabilities and a confidence.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/decision_text.h"

namespace engine {

// x rounded to four decimals, half-way cases away from zero.
double r4(double x);

// The values divided by their sum; all 1/n when the sum is exactly 0.
std::vector<double> normalize_probabilities(const std::vector<double>& p);

// The answer object (keys sorted). A probability that is NaN or infinite
// fails the question instead of answering with an undefined choice.
core::Result<nlohmann::json> build_decision_answer(QuestionKind kind, const std::vector<std::string>& labels,
                                                   const std::vector<double>& probabilities);

inline constexpr std::string_view non_finite_probability_text = "决策概率非有限值（NaN 或无穷），无法作答";

}  // namespace engine
