#pragma once

// The self probe: one small fixed request to a loaded model's engine, timed.
// Its result goes to AppState (the register message carries the latest one),
// to the instance's self_probe_failed flag and to the front end as
// "self-probe-finished".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/instance.h"
#include "state/types.h"

namespace state { class App; }

namespace engine {

// Counts the tokens of a streamed chat answer. Bytes are fed as they arrive
// with their arrival instant; a "data:" line whose first choice's delta
// carries a string "content" (or else "reasoning_content") is one token.
// Broken JSON lines and "[DONE]" are skipped; text after the last line feed
// is never looked at.
class ChatProbeCounter {
 public:
  using Clock = std::chrono::steady_clock;

  void feed(std::string_view bytes, Clock::time_point now);
  // The probe's verdict, measured from `head` (the response head's arrival)
  // to `end` (the end of the stream): ok with the first-token time and the
  // speed, or not ok with the time to the end when no token came.
  state::SelfProbeResult finish(Clock::time_point head, Clock::time_point end) const;
  std::uint32_t tokens() const { return tokens_; }

 private:
  void take_line(std::string_view line, Clock::time_point now);

  std::string pending_;
  std::uint32_t tokens_ = 0;
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> last_;
};

// The probes of the kind rows: the chat probe for llama (the decision probe
// when the instance answers decisions), the other kinds' own probes through
// their capabilities. A result with ok false is not an error.
core::Task<core::Result<state::SelfProbeResult>> llama_self_probe(state::App& app, InstancePtr instance);
core::Task<core::Result<state::SelfProbeResult>> audiocpp_self_probe(state::App& app, InstancePtr instance);
core::Task<core::Result<state::SelfProbeResult>> sd_self_probe(state::App& app, InstancePtr instance);
core::Task<core::Result<state::SelfProbeResult>> crispasr_self_probe(state::App& app, InstancePtr instance);
core::Task<core::Result<state::SelfProbeResult>> rapidocr_self_probe(state::App& app, InstancePtr instance);

// Runs the probe of the instance's kind row.
core::Task<core::Result<state::SelfProbeResult>> self_probe_engine(state::App& app, InstancePtr instance);

// self_probe_engine under the kind's time limit; logs the outcome, stores it
// in self_probe_result, sets the instance's self_probe_failed to its negation
// and emits "self-probe-finished". Never fails.
core::Task<void> run_self_probe(state::App& app, InstancePtr instance);

}  // namespace engine
