/*
 * Turns one question's option probabilities into a JSON answer. build_decision_answer refuses
 * non-finite input first, then fills the fields that the question kind calls for. The confidence
 * helpers work on a normalised copy, while the reported probabilities, the chosen label and the
 * expected score come from the values as given. No state is kept between calls.
 */
#include "engine/decision_answers.h"

#include <cmath>
#include <limits>

namespace engine {

using nlohmann::json;

double r4(double x) { return std::round(x * 10000.0) / 10000.0; }

std::vector<double> normalize_probabilities(const std::vector<double>& p) {
  double s = -0.0;
  for (double v : p) s += v;
  std::vector<double> out(p.size());
  // {2, 6} gives {0.25, 0.75}, and {0, 0} gives {0.5, 0.5} instead of dividing by zero.
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = s == 0.0 ? 1.0 / static_cast<double>(p.size()) : p[i] / s;
  return out;
}

namespace {

// Index of the largest value; the last of equal maxima wins.
std::size_t last_max(const std::vector<double>& p) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (p[i] >= p[best]) best = i;
  }
  return best;
}

// Maps the largest share from the even split 1/n up to 1 onto 0 to 1: {0.7, 0.2, 0.1} has u = 1/3
// and gives 0.55. A single option would divide by 1 - 1, hence the early 1.0.
double choice_confidence(const std::vector<double>& p) {
  const std::size_t n = p.size();
  if (n < 2) return 1.0;
  const auto q = normalize_probabilities(p);
  double m = -std::numeric_limits<double>::infinity();
  for (double v : q) {
    if (!std::isnan(v) && v > m) m = v;
  }
  const double u = 1.0 / static_cast<double>(n);
  return r4((m - u) / (1.0 - u));
}

// Compares the mean distance from the mode with that of an even spread around the middle level.
// {0.1, 0.8, 0.1} gives 1 - 0.2 / (2 / 3) = 0.7; {0.5, 0, 0.5} falls below zero and is held at 0.
double score_confidence(const std::vector<double>& p) {
  const std::size_t n = p.size();
  if (n < 2) return 1.0;
  const auto q = normalize_probabilities(p);
  const double mode = static_cast<double>(last_max(q));
  const double c = static_cast<double>(n - 1) * 0.5;
  double l = -0.0;
  double m = -0.0;
  for (std::size_t k = 0; k < n; ++k) l += std::fabs(static_cast<double>(k) - c);
  for (std::size_t k = 0; k < n; ++k) m += std::fabs(static_cast<double>(k) - mode) * q[k];
  const double x = 1.0 - m / (l / static_cast<double>(n));
  return r4(x > 0.0 ? x : 0.0);  // NaN compares false and gives 0
}

}  // namespace

core::Result<json> build_decision_answer(QuestionKind kind, const std::vector<std::string>& labels,
                                         const std::vector<double>& probabilities) {
  for (double v : probabilities) {
    if (!std::isfinite(v)) return core::Error{std::string(non_finite_probability_text)};
  }
  const std::size_t n = probabilities.size();
  json answer = json::object();
  switch (kind) {
    case QuestionKind::noul:
      answer["noul"] = r4(n >= 2 ? probabilities[1] : 0.0);
      answer["type"] = "noul";
      break;
    case QuestionKind::choice: {
      json probs = json::object();
      for (std::size_t i = 0; i < std::min(labels.size(), n); ++i) probs[labels[i]] = r4(probabilities[i]);
      // A tie goes to the later option, and an index without a label answers with an empty string.
      const std::size_t best = n < 2 ? 0 : last_max(probabilities);
      answer["choice"] = best < labels.size() ? labels[best] : std::string();
      answer["confidence"] = choice_confidence(probabilities);
      answer["probabilities"] = std::move(probs);
      answer["type"] = "choice";
      break;
    }
    case QuestionKind::score: {
      json probs = json::object();
      double expected = -0.0;
      for (std::size_t i = 0; i < n; ++i) {
        probs[std::to_string(i)] = r4(probabilities[i]);
        // The level is the index itself: {0.1, 0.3, 0.6} gives 0.3 + 1.2 = 1.5.
        expected += static_cast<double>(i) * probabilities[i];
      }
      answer["confidence"] = score_confidence(probabilities);
      answer["legend"] = labels;
      answer["probabilities"] = std::move(probs);
      answer["score"] = r4(expected);
      answer["type"] = "score";
      break;
    }
  }
  return answer;
}

}  // namespace engine
