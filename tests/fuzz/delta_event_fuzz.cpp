// Fuzz target of the fast road through llama-server's events: whatever it
// reads, the JSON library must read the same way. Built and run by
// scripts/fuzz; each input is also tried at the places of a delta event
// where the road branches.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "engine/llama_delta.h"

namespace {

using nlohmann::json;

// What the parser's library road takes from an event: choices[0].delta's pieces.
engine::DeltaPieces library_pieces(std::string_view payload) {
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

void check(const std::string& payload) {
  const auto fast = engine::scan_delta_event(payload);
  if (!fast) return;
  const auto want = library_pieces(payload);
  if (fast->content != want.content || fast->reasoning != want.reasoning) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parser repairs every line before this road sees it.
  const std::string text = core::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  check(text);
  check(R"({"choices":[{"delta":{"content":)" + text + "}}]}");
  check(R"({"choices":[{"delta":{"reasoning_content":"r",)" + text + "}}]}");
  check(R"({"choices":[{"delta":)" + text + "}]}");
  check(R"({"choices":[)" + text + "]}");
  check(R"({"choices":[{"delta":{"content":"x"},"finish_reason":)" + text + "}]}");
  check(R"({"choices":[{"delta":{"content":"x"}}],)" + text + "}");
  return 0;
}
