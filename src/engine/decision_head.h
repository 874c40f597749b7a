#pragma once

// The trained decision head ("kev"): two dense projections and a
// temperature read from a safetensors file, the special tokens of its token
// layout, and the pieces both decision methods share (marker
// neutralisation, tokenisation, softmax).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tokenizer/safetensors.h"
#include "tokenizer/tokenizer.h"

namespace engine {

struct DecisionHead {
  std::vector<float> q_weight;  // dp × dim, row-major
  std::vector<float> q_bias;    // dp
  std::vector<float> k_weight;
  std::vector<float> k_bias;
  std::size_t dp = 0;
  std::size_t dim = 0;
  float temperature = 1.0f;
};

struct SpecialTokens {
  std::uint32_t fim_prefix = 0;
  std::uint32_t fim_middle = 0;
  std::uint32_t box_start = 0;
  std::uint32_t box_end = 0;
  std::uint32_t fim_suffix = 0;
};

using TokenizerPtr = std::shared_ptr<const tokenizer::Tokenizer>;

// The F32 tensor of that name as floats, or "safetensors 缺张量 {}" /
// "safetensors 张量 {} 非 f32（{}），导出侧需转 f32".
core::Result<std::vector<float>> read_f32_tensor(const tokenizer::SafeTensors& file, std::string_view name);

// Loading steps on the head file's bytes: parse, the five tensors, the
// temperature and the shapes. The error is the step's own text.
core::Result<DecisionHead> parse_decision_head(std::string bytes);

// The five layout tokens; fails with "tokenizer 缺特殊标记 {}" for the first missing one.
core::Result<SpecialTokens> collect_special_tokens(const tokenizer::Tokenizer& tok);

struct LoadedHead {
  DecisionHead head;
  TokenizerPtr tokenizer;
  SpecialTokens special;
};

// Head file and tokenizer file to a ready head, with the load's user texts
// ("决策模型 head 权重加载失败 {}: {}", "决策模型 tokenizer 加载失败 {}: {}",
// "决策模型 tokenizer 缺特殊标记 {}: {}").
core::Result<LoadedHead> load_decision_head(const std::filesystem::path& head_file,
                                            const std::filesystem::path& tokenizer_file);

// "<|name|>" markers (name of ASCII letters, digits, "_") become "<¦name¦>",
// so outside text never encodes to a control token.
std::string neutralize_special_markers(std::string_view text);

// The ids of the neutralised text; the text as it is when that fails; else none.
std::vector<std::uint32_t> tokenize_text(const tokenizer::Tokenizer& tok, std::string_view text);

// rows outputs of weight × input + bias, accumulated in double.
std::vector<float> dense_forward(const std::vector<float>& weight, const std::vector<float>& bias, std::size_t dim,
                                 std::size_t rows, const std::vector<float>& input);

std::vector<double> softmax(const std::vector<double>& x);

// The option scores of one question from the hidden state at its fim_suffix
// and the states at its options' box_end; every row has dim elements.
std::vector<double> head_scores(const DecisionHead& head, const std::vector<float>& decide_row,
                                const std::vector<std::vector<float>>& option_rows);

}  // namespace engine
