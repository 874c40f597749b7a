#pragma once

// What a task can ask of an engine: one interface per task mode. Every call
// returns a pending operation (a coroutine that starts when first awaited)
// yielding the result record or an error text for the task result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"
#include "engine/kind.h"

namespace core::http { class StreamBrake; }

namespace engine {

template <class T>
using Pending = core::Task<core::Result<T>>;

// Marks failures that point at a sick engine; task execution feeds them to the breaker.
inline constexpr std::string_view engine_unhealthy_marker = "[engine-unhealthy]";
inline constexpr std::string_view task_cancelled_text = "task cancelled";

// The platform's cancel mark of the task a request serves, handed down by
// the task run; both empty for a request no task made (the self probe).
struct CancelCheck {
  std::function<bool()> take;       // removes the mark; true when it was set
  std::function<bool()> is_marked;  // the mark stays
};

struct ChatRequest {
  std::string inference_id;
  CancelCheck cancel;
  nlohmann::json body;          // the whole chat-completion body, sent unchanged
  std::uint64_t timeout_secs = 0;
  // The consumer of the deltas, when it can fall behind: the engine's stream
  // is held while it is full.
  std::shared_ptr<core::http::StreamBrake> brake;
};

// Called once per non-empty streamed piece, in stream order, one call at a time.
using DeltaCallback = std::function<void(std::string_view text, bool is_reasoning)>;

struct ChatOutcome {
  std::string content;
  std::string reasoning;
  double prompt_ms = 0.0;
  double predicted_ms = 0.0;
  std::uint32_t delta_count = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t completion_tokens = 0;
  bool operator==(const ChatOutcome&) const = default;
};

struct PerceptionRequest {
  std::string model;
  std::optional<std::string> inference_id;  // absent for the self probe: no cancellation check
  CancelCheck cancel;
  std::vector<std::uint8_t> input;
  std::string input_format;                 // "wav", "png" …
  std::optional<std::string> prompt;
  std::optional<std::string> system;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::uint64_t timeout_secs = 0;
};

struct SynthesisRequest {
  std::string model;
  std::string text;
  std::string voice = "default";
  std::optional<std::string> inference_id;
  CancelCheck cancel;
  std::optional<std::filesystem::path> reference_image;
  std::optional<std::map<std::string, std::string>> options;
  std::uint64_t timeout_secs = 0;
};

struct SynthesisOutput {
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint32_t> duration_sec;
  std::string content_type;  // sent as the upload's Content-Type
};

// One question of a decision task, passed through whole.
// Written as an object or as an array of one to three values in this order.
struct DecisionQuestionSpec {
  std::string type;
  std::optional<nlohmann::json> instructions;
  std::optional<nlohmann::json> criteria;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("DecisionQuestionSpec", field("type", &DecisionQuestionSpec::type),
                  field("instructions", &DecisionQuestionSpec::instructions),
                  field("criteria", &DecisionQuestionSpec::criteria))
        .min_array_elements(1);
  }
};

struct DecisionRequest {
  nlohmann::json state;
  std::map<std::string, DecisionQuestionSpec> questions;  // by question id
  std::uint64_t timeout_secs = 0;
};

struct DecisionOutcome {
  std::optional<double> prompt_ms;
  std::string content;  // the answers as JSON text
  std::uint32_t prompt_tokens = 0;
};

class AutoregressiveEngine {
 public:
  virtual ~AutoregressiveEngine() = default;
  virtual Pending<ChatOutcome> generate(ChatRequest request, DeltaCallback on_delta) = 0;
};

class PerceptionEngine {
 public:
  virtual ~PerceptionEngine() = default;
  virtual Pending<std::string> perceive(PerceptionRequest request) = 0;
};

class SynthesisEngine {
 public:
  virtual ~SynthesisEngine() = default;
  virtual Pending<SynthesisOutput> synthesize(SynthesisRequest request) = 0;
  // Rebuilds the engine's voice table; most engines have none.
  virtual void refresh_voices(const std::vector<ModelFileSpec>& voice_files) { (void)voice_files; }
};

class DecisionEngine {
 public:
  virtual ~DecisionEngine() = default;
  virtual Pending<DecisionOutcome> decide(DecisionRequest request) = 0;
};

// The calls as tasks make them: the pending operation keeps its own reference
// to the engine, so dropping the instance meanwhile is safe.
inline Pending<ChatOutcome> generate(std::shared_ptr<AutoregressiveEngine> engine, ChatRequest request,
                                     DeltaCallback on_delta) {
  co_return co_await engine->generate(std::move(request), std::move(on_delta));
}
inline Pending<std::string> perceive(std::shared_ptr<PerceptionEngine> engine, PerceptionRequest request) {
  co_return co_await engine->perceive(std::move(request));
}
inline Pending<SynthesisOutput> synthesize(std::shared_ptr<SynthesisEngine> engine, SynthesisRequest request) {
  co_return co_await engine->synthesize(std::move(request));
}
inline Pending<DecisionOutcome> decide(std::shared_ptr<DecisionEngine> engine, DecisionRequest request) {
  co_return co_await engine->decide(std::move(request));
}

// The capability objects of one instance; an absent one means the mode is not served.
struct Capabilities {
  std::shared_ptr<AutoregressiveEngine> autoregressive;
  std::shared_ptr<PerceptionEngine> perception;
  std::shared_ptr<SynthesisEngine> synthesis;
  std::shared_ptr<DecisionEngine> decision;
};

}  // namespace engine
