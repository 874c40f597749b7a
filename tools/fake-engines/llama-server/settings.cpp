/*
 * Turns one reading of the knob source into a Behaviour, with the struct's own defaults as
 * fallbacks and numbers forced into bounds.
 */
#include "settings.h"

#include <algorithm>

#include "common/records.h"

namespace fake_llama {

namespace {

int clamped(const fake::Knobs& knobs, const std::string& key, int fallback, int lo, int hi) {
  // Clamping happens in long long before the narrowing cast, so a tokens knob of 5000000000 ends
  // at 1000000 instead of wrapping.
  return static_cast<int>(std::clamp<long long>(knobs.integer(key, fallback), lo, hi));
}

std::chrono::milliseconds millis(const fake::Knobs& knobs, const std::string& key,
                                 std::chrono::milliseconds fallback) {
  // A negative delay counts as 0.
  return std::chrono::milliseconds{std::max<long long>(knobs.integer(key, fallback.count()), 0)};
}

}  // namespace

Behaviour read_behaviour(const fake::KnobSource& source) {
  const fake::Knobs k = source.read();
  Behaviour b;
  b.ready_delay = millis(k, "ready_delay_ms", b.ready_delay);
  b.never_ready = k.flag("never_ready", b.never_ready);
  b.tokens = clamped(k, "tokens", b.tokens, 0, 1'000'000);
  b.token_delay = millis(k, "token_delay_ms", b.token_delay);
  b.reasoning = k.flag("reasoning", b.reasoning);
  b.reasoning_tokens = clamped(k, "reasoning_tokens", b.reasoning_tokens, 0, 1'000'000);
  b.split_utf8 = k.flag("split_utf8", b.split_utf8);
  b.crlf = k.flag("crlf", b.crlf);
  b.chat_status = static_cast<int>(k.integer("chat_status", 0));
  // A status outside 400-599 is dropped, not clamped: 200 gives a warning and then 0, which means
  // no injected error.
  if (b.chat_status != 0 && (b.chat_status < 400 || b.chat_status > 599)) {
    fake::warn_line("knob chat_status: ignoring " + std::to_string(b.chat_status) + " (not 400-599)");
    b.chat_status = 0;
  }
  b.error_message = k.text("error_message", "");
  // The lower bound is -1, not 0, because -1 stands for an uncut stream.
  b.drop_after = clamped(k, "drop_after", b.drop_after, -1, 1'000'000);
  b.hang = k.flag("hang", b.hang);
  b.done_only = k.flag("done_only", b.done_only);
  b.embedding_dim = clamped(k, "embedding_dim", b.embedding_dim, 0, 65536);
  return b;
}

}  // namespace fake_llama
