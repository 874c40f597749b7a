/*
 * Turns a question's free-form JSON into a text and an ordered option list, in one variant for the
 * decision head and one for the readout. Both parsers take the text from the instructions, then
 * branch on the type string, check the criteria's shape and size where the type needs them, and
 * report a mismatch as an error value. Option texts come from the recursive indented renderer,
 * partly through small wrappers that fall back to a label when nothing is rendered. The
 * single-line JSON rendering stands apart: neither parser uses it.
 */
#include "engine/decision_text.h"

#include <fmt/format.h>

#include "core/json.h"

namespace engine {

using nlohmann::json;

namespace {

// A JSON null counts as absent.
const json* present(const std::optional<json>& v) { return v && !v->is_null() ? &*v : nullptr; }

std::string question_text(const DecisionQuestionSpec& spec) {
  const json* instructions = present(spec.instructions);
  return instructions ? render_value_indented(*instructions) : std::string();
}

// Criteria of another shape count as an empty object, so a noul question is never refused for its
// criteria and still gets its two options.
json noul_criteria(const DecisionQuestionSpec& spec) {
  const json* criteria = present(spec.criteria);
  return criteria && criteria->is_object() ? *criteria : json::object();
}

// Keeps the JSON spelling: the integer 1 gives "1", the float 1.0 gives "1.0".
std::string number_text(const json& value) { return value.dump(); }

}  // namespace

// Appends to `out`, which is not cleared. An object ends each entry with a newline, a list leaves
// its last line open: {"a":[1,2],"b":"x"} at level 0 becomes "a:\n  - 1\n  - 2\nb: x\n".
void render_value_indented(const json& value, unsigned level, std::string& out) {
  const std::string indent(2 * static_cast<std::size_t>(level), ' ');
  switch (value.type()) {
    // Null adds no text, but what surrounds it stays: under a key it leaves "key: ", in a list a
    // bare "- ".
    case json::value_t::null:
    case json::value_t::discarded:
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case json::value_t::array: {
      bool first = true;
      for (const json& element : value) {
        if (!first) out += '\n';
        first = false;
        out += indent;
        out += "- ";
        // The element gets a buffer of its own so that an object's closing newlines can be cut;
        // otherwise the separator would leave a blank line before the next "- ". Its own indent is
        // kept, so [{"a":1}] gives "-   a: 1".
        std::string inner;
        render_value_indented(element, level + 1, inner);
        while (!inner.empty() && inner.back() == '\n') inner.pop_back();
        out += inner;
      }
      return;
    }
    case json::value_t::object:
      for (const auto& [key, v] : value.items()) {
        out += indent;
        out += key;
        if (v.is_array() || v.is_object()) {
          out += ":\n";
          render_value_indented(v, level + 1, out);
          // Closes the last line a list leaves open. A nested object has closed its own lines, and
          // after an empty list the line already ended with ":\n".
          if (v.is_array() && !v.empty()) out += '\n';
        } else {
          out += ": ";
          render_value_indented(v, level, out);
          out += '\n';
        }
      }
      return;
    default:
      out += number_text(value);
      return;
  }
}

std::string render_value_indented(const json& value, unsigned level) {
  std::string out;
  render_value_indented(value, level, out);
  return out;
}

// Besides null, the values "", [] and {} also render to nothing and give the bare label: "no" with
// "cold" is "no: cold", "no" with "" is "no".
std::string render_labeled_value(std::string_view label, const json* value) {
  if (!value || value->is_null()) return std::string(label);
  const std::string t = render_value_indented(*value);
  return t.empty() ? std::string(label) : fmt::format("{}: {}", label, t);
}

std::string render_option_text(std::string_view label, const json* value) {
  if (!value || value->is_null()) return std::string(label);
  std::string t = render_value_indented(*value);
  return t.empty() ? std::string(label) : t;
}

// Unlike the indented form, strings stay quoted and booleans are lower-case: {"a":[1,true]}
// becomes {"a": [1, true]}.
std::string json_value_to_text(const json& value) {
  switch (value.type()) {
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const json& e : value) {
        if (!first) out += ", ";
        first = false;
        out += json_value_to_text(e);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default handler
        // would throw.
        out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ": ";
        out += json_value_to_text(v);
      }
      return out + "}";
    }
    default:
      return value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

core::Result<HeadQuestion> parse_head_criteria(const DecisionQuestionSpec& spec) {
  HeadQuestion q;
  q.text = question_text(spec);
  const json* criteria = present(spec.criteria);
  if (spec.type == "noul") {
    q.kind = QuestionKind::noul;
    const json c = noul_criteria(spec);
    // The order is fixed: option 0 is "no" and option 1 is "yes", whatever order the criteria were
    // given in.
    q.options = {render_labeled_value("no", core::json::member(c, "false")),
                 render_labeled_value("yes", core::json::member(c, "true"))};
    return q;
  }
  if (spec.type == "choice") {
    q.kind = QuestionKind::choice;
    if (!criteria) return core::Error{"choice 缺 criteria"};
    if (!criteria->is_object()) return core::Error{"choice 的 criteria 须为对象"};
    if (criteria->empty() || criteria->size() > 255) return core::Error{"choice 选项数须在 1..255"};
    // Only the keys become options here; the values are dropped. Iteration follows the object's
    // sorted keys, not the order they were sent in.
    for (const auto& [key, v] : criteria->items()) q.options.push_back(key);
    return q;
  }
  if (spec.type == "score") {
    q.kind = QuestionKind::score;
    if (!criteria) return core::Error{"score 缺 criteria"};
    if (!criteria->is_array()) return core::Error{"score 的 criteria 须为数组"};
    if (criteria->size() < 2 || criteria->size() > 255) return core::Error{"score 等级数须在 2..255"};
    // Array order is kept, so option i is level i of the scale.
    for (const json& level : *criteria) q.options.push_back(render_value_indented(level));
    return q;
  }
  return core::Error{fmt::format("未知题型: {}", spec.type)};
}

core::Result<ReadoutQuestion> parse_decision_criteria(const DecisionQuestionSpec& spec) {
  ReadoutQuestion q;
  q.text = question_text(spec);
  const json* criteria = present(spec.criteria);
  if (spec.type == "noul") {
    q.kind = QuestionKind::noul;
    const json c = noul_criteria(spec);
    q.options = {{"no", render_option_text("no", core::json::member(c, "false"))},
                 {"yes", render_option_text("yes", core::json::member(c, "true"))}};
    return q;
  }
  if (spec.type == "choice") {
    q.kind = QuestionKind::choice;
    if (!criteria || !criteria->is_object()) return core::Error{"choice 缺 criteria（对象）"};
    if (criteria->empty() || criteria->size() > 255) return core::Error{"choice 选项数须在 1..255"};
    // The key stays the code even when a text replaces it: {"a":"red","b":null} gives ("a", "red")
    // and ("b", "b").
    for (const auto& [key, v] : criteria->items()) q.options.emplace_back(key, render_option_text(key, &v));
    return q;
  }
  if (spec.type == "score") {
    q.kind = QuestionKind::score;
    if (!criteria || !criteria->is_array()) return core::Error{"score 缺 criteria（数组）"};
    if (criteria->size() < 2 || criteria->size() > 255) return core::Error{"score 等级数须在 2..255"};
    for (const json& level : *criteria) {
      std::string t = render_value_indented(level);
      // A level has no key of its own, so its rendered text serves as both code and text.
      q.options.emplace_back(t, t);
    }
    return q;
  }
  return core::Error{fmt::format("未知题型: {}", spec.type)};
}

}  // namespace engine
