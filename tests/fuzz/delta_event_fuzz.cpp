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

#include "core/text.h"
#include "engine/llama_delta.h"
#include "support/delta_reference.h"

namespace {

void check(const std::string& payload) {
  const auto fast = engine::scan_delta_event(payload);
  if (!fast) return;
  const auto want = testing_support::library_delta_pieces(payload);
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
