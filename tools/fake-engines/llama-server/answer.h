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
  int image_parts = 0;
  int audio_parts = 0;
  std::vector<std::uint32_t> ids;  // made-up token ids: equal prefixes give equal ids
  int tokens() const { return static_cast<int>(ids.size()); }
};

// Why a request's messages cannot be served, with the status the real server answers.
struct PromptError {
  int status = 400;
  std::string message;
};

// Reads a chat request's "messages".
std::variant<Prompt, PromptError> read_prompt(const nlohmann::json& messages);

// The made-up token id of a generated piece.
std::uint32_t piece_id(std::string_view piece);

// `count` answer pieces, the same for the same prompt. With `multibyte_first` the first
// piece is a three-byte character, so a cut inside it can be tested.
std::vector<std::string> answer_pieces(std::string_view prompt, int count, bool multibyte_first);
// `count` reasoning pieces, the same for the same prompt.
std::vector<std::string> reasoning_pieces(std::string_view prompt, int count);

// The hidden-state row the fake reports for a token id: `dim` numbers in [-1, 1],
// each exact as a 32-bit float.
std::vector<double> embedding_row(std::uint32_t token_id, int dim);

}  // namespace fake_llama
