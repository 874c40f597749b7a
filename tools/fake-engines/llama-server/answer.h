#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_llama {

// What the answer is derived from: the messages' texts and media, joined.
struct Prompt {
  std::string text;
  int media_parts = 0;  // image_url and input_audio parts
  int tokens = 0;       // the count reported as prompt_n
};

// Reads a chat request's "messages"; the text is the reason for a 400.
std::variant<Prompt, std::string> read_prompt(const nlohmann::json& messages);

// `count` answer pieces, the same for the same prompt. With `multibyte_first` the first
// piece is a three-byte character, so a cut inside it can be tested.
std::vector<std::string> answer_pieces(std::string_view prompt, int count, bool multibyte_first);
// `count` reasoning pieces, the same for the same prompt.
std::vector<std::string> reasoning_pieces(std::string_view prompt, int count);

// The hidden-state row the fake reports for a token id: `dim` numbers in [-1, 1],
// each exact as a 32-bit float.
std::vector<double> embedding_row(std::uint32_t token_id, int dim);

}  // namespace fake_llama
