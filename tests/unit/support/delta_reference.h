#pragma once

// What the JSON library makes of a llama-server event: the pieces of
// choices[0].delta. The fast road of the stream parser must read the same.

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/llama_delta.h"

namespace testing_support {

inline engine::DeltaPieces library_delta_pieces(std::string_view payload) {
  using nlohmann::json;
  engine::DeltaPieces pieces;
  const json j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return pieces;
  const auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return pieces;
  const auto delta = (*choices)[0].find("delta");
  if (delta == (*choices)[0].end() || !delta->is_object()) return pieces;
  for (auto [key, slot] : {std::pair{"content", &pieces.content}, std::pair{"reasoning_content", &pieces.reasoning}}) {
    const auto it = delta->find(key);
    if (it != delta->end() && it->is_string()) *slot = it->get<std::string>();
  }
  return pieces;
}

}  // namespace testing_support
