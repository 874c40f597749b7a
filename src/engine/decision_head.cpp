/*
 * Loads a scoring head with its tokenizer, and holds the arithmetic that turns hidden states into
 * option scores. load_decision_head reads and checks the head before it touches the tokenizer, so
 * later code can rely on matching shapes and a positive, finite temperature. At run time
 * head_scores projects the decision state and the option states into the same dp-sized space and
 * compares them by scaled dot product. It returns raw scores, which softmax can turn into
 * probabilities.
 */
#include "engine/decision_head.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"

namespace engine {

namespace {

auto decision_logger() { return core::logger("app_lib::engine::llama"); }

bool is_marker_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

core::Result<std::vector<float>> read_f32_tensor(const tokenizer::SafeTensors& file, std::string_view name) {
  auto tensor = file.tensor(name);
  if (!tensor) return core::Error{fmt::format("safetensors 缺张量 {}", name)};
  // The type is checked before decoding because decode_f32 is handed only the raw bytes and cannot
  // tell another element type apart.
  if (tensor->dtype != "F32") {
    return core::Error{fmt::format("safetensors 张量 {} 非 f32（{}），导出侧需转 f32", name, tensor->dtype)};
  }
  return tokenizer::decode_f32(tensor->data);
}

core::Result<DecisionHead> parse_decision_head(std::string bytes) {
  auto file = tokenizer::SafeTensors::parse(std::move(bytes));
  if (!file) {
    decision_logger()->warn("decision head: {}", file.error().text);
    return core::Error{"head 权重不是合法 safetensors"};
  }
  DecisionHead head;
  std::vector<float> temperature;
  const std::pair<std::string_view, std::vector<float>*> tensors[] = {
      {"q.weight", &head.q_weight}, {"q.bias", &head.q_bias},     {"k.weight", &head.k_weight},
      {"k.bias", &head.k_bias},     {"temperature", &temperature}};
  for (const auto& [name, into] : tensors) {
    auto data = read_f32_tensor(*file, name);
    if (!data) return std::move(data).error();
    *into = std::move(*data);
  }
  // The negated comparison also rejects NaN, which a plain "<= 0" test would let through.
  // head_scores divides by this value.
  if (temperature.empty() || !(temperature[0] > 0.0f) || !std::isfinite(temperature[0])) {
    return core::Error{"head.pt temperature 非法"};
  }
  head.temperature = temperature[0];
  head.dp = head.q_bias.size();
  // dp is the divisor on the next line, so zero has to be refused first.
  if (head.dp == 0) return core::Error{"head.pt 形状不合法: dp=0"};
  head.dim = head.q_weight.size() / head.dp;
  // dim is derived, so the product test catches a remainder: 13 weights with dp 4 give dim 3, and
  // 12 is not 13. The first test is needed for empty weights, where dim 0 would pass the product
  // test.
  if (head.dp > head.q_weight.size() || head.dim * head.dp != head.q_weight.size() ||
      head.k_weight.size() != head.q_weight.size() || head.k_bias.size() != head.dp) {
    return core::Error{fmt::format("head.pt 形状不合法: dp={} dim={}", head.dp, head.dim)};
  }
  return head;
}

core::Result<SpecialTokens> collect_special_tokens(const tokenizer::Tokenizer& tok) {
  SpecialTokens s;
  const std::pair<std::string_view, std::uint32_t*> wanted[] = {{"<|fim_prefix|>", &s.fim_prefix},
                                                                 {"<|fim_middle|>", &s.fim_middle},
                                                                 {"<|box_start|>", &s.box_start},
                                                                 {"<|box_end|>", &s.box_end},
                                                                 {"<|fim_suffix|>", &s.fim_suffix}};
  for (const auto& [text, into] : wanted) {
    const auto id = tok.token_to_id(text);
    if (!id) return core::Error{fmt::format("tokenizer 缺特殊标记 {}", text)};
    *into = *id;
  }
  return s;
}

// The detailed read or parse error goes to the log, while the returned text names the path and the
// failed step. The first failure ends the load, so a bad head hides any tokenizer problem.
core::Result<LoadedHead> load_decision_head(const std::filesystem::path& head_file,
                                            const std::filesystem::path& tokenizer_file) {
  const std::string head_path = head_file.string();
  const std::string tok_path = tokenizer_file.string();
  auto head_fail = [&](std::string_view message) {
    return core::Error{fmt::format("决策模型 head 权重加载失败 {}: {}", head_path, message)};
  };
  auto bytes = core::read_file(head_file);
  if (!bytes) {
    decision_logger()->warn("decision head {}: {}", head_path, bytes.error().text);
    return head_fail(fmt::format("读取 head 权重失败: {}", head_path));
  }
  auto head = parse_decision_head(std::move(*bytes));
  if (!head) return head_fail(head.error().text);

  auto tok = tokenizer::Tokenizer::from_file(tokenizer_file);
  if (!tok) return core::Error{fmt::format("决策模型 tokenizer 加载失败 {}: {}", tok_path, tok.error().text)};
  auto special = collect_special_tokens(**tok);
  if (!special) return core::Error{fmt::format("决策模型 tokenizer 缺特殊标记 {}: {}", tok_path, special.error().text)};
  return LoadedHead{std::move(*head), std::move(*tok), *special};
}

// "<|im_end|>" becomes "<¦im_end¦>", two bytes longer because each bar turns into a two-byte UTF-8
// character. An empty name, "<||>", is replaced too. When no full marker matches, only one byte is
// copied before the scan resumes, so the inner marker of "<|a<|b|>" is still found.
std::string neutralize_special_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '|') {
      std::size_t j = i + 2;
      while (j < text.size() && is_marker_name_char(text[j])) ++j;
      if (j + 1 < text.size() && text[j] == '|' && text[j + 1] == '>') {
        out += "<\xC2\xA6";
        out.append(text.substr(i + 2, j - i - 2));
        out += "\xC2\xA6>";
        i = j + 2;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// An empty result can mean that both attempts failed, since no error is reported to the caller.
std::vector<std::uint32_t> tokenize_text(const tokenizer::Tokenizer& tok, std::string_view text) {
  if (auto ids = tok.encode(neutralize_special_markers(text))) return std::move(*ids);
  if (auto ids = tok.encode(text)) return std::move(*ids);
  return {};
}

// Row i starts at weight[i * dim], so an input longer than dim would run into the next row. The
// caller must also supply at least rows bias values and rows × dim weights; parse_decision_head
// ensures this for the head.
std::vector<float> dense_forward(const std::vector<float>& weight, const std::vector<float>& bias, std::size_t dim,
                                 std::size_t rows, const std::vector<float>& input) {
  std::vector<float> out(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    double acc = static_cast<double>(bias[i]);
    for (std::size_t k = 0; k < input.size(); ++k) {
      acc += static_cast<double>(weight[i * dim + k]) * static_cast<double>(input[k]);
    }
    out[i] = static_cast<float>(acc);
  }
  return out;
}

// Subtracting the maximum makes the largest finite exponent 0, so {1000, 1000} gives {0.5, 0.5}
// where exp(1000) would overflow. A NaN is skipped in the search for the maximum but still enters
// the sum, which makes every output NaN. Empty input gives empty output.
std::vector<double> softmax(const std::vector<double>& x) {
  double m = -std::numeric_limits<double>::infinity();
  for (double v : x) {
    if (!std::isnan(v) && v > m) m = v;
  }
  std::vector<double> e(x.size());
  double s = -0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    e[i] = std::exp(x[i] - m);
    s += e[i];
  }
  for (double& v : e) v /= s;
  return e;
}

std::vector<double> head_scores(const DecisionHead& head, const std::vector<float>& decide_row,
                                const std::vector<std::vector<float>>& option_rows) {
  const auto q = dense_forward(head.q_weight, head.q_bias, head.dim, head.dp, decide_row);
  // The root of dp offsets the growth of the dot product with its length. With dp 64 and
  // temperature 0.5 the scale is 0.125 / 0.5 = 0.25.
  const double scale = (1.0 / std::sqrt(static_cast<double>(head.dp))) / static_cast<double>(head.temperature);
  std::vector<double> scores;
  scores.reserve(option_rows.size());
  for (const auto& row : option_rows) {
    const auto k = dense_forward(head.k_weight, head.k_bias, head.dim, head.dp, row);
    double dot = -0.0;
    for (std::size_t i = 0; i < std::min(q.size(), k.size()); ++i) {
      dot += static_cast<double>(q[i]) * static_cast<double>(k[i]);
    }
    scores.push_back(dot * scale);
  }
  return scores;
}

}  // namespace engine
