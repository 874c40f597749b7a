#pragma once

// The decision capability of a llama instance built with a decision model:
// hidden states from llama-server's /embedding, scored by the decision head
// (one sequence per request) or the readout (one prompt per question).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/capabilities.h"
#include "engine/decision_head.h"
#include "engine/decision_readout.h"
#include "engine/instance.h"
#include "engine/process.h"

namespace state { class App; }

namespace engine {

using EmbeddingRows = std::vector<std::vector<float>>;

// The body of an embedding request: {"add_special_tokens":false,"input":[…]}.
std::string embedding_request_body(const std::vector<std::uint32_t>& tokens);
// The rows of a 2xx reply body, one per token, or the shape/count error.
core::Result<EmbeddingRows> parse_embedding_reply(std::string_view body, std::size_t token_count);

// One POST to http://127.0.0.1:{port}/embedding with the engine's access key;
// failures carry "[engine-unhealthy]" for a refused connection or a 5xx.
core::Task<core::Result<EmbeddingRows>> llama_embeddings(core::Runtime& runtime, std::uint16_t port,
                                                         std::string access_key, std::vector<std::uint32_t> tokens,
                                                         std::uint64_t timeout_secs);

struct KevModel {
  DecisionHead head;
  TokenizerPtr tokenizer;
  SpecialTokens special;
};
struct ImajevModel {
  Readout readout;
  TokenizerPtr tokenizer;
};
using DecisionModel = std::variant<KevModel, ImajevModel>;

// The kev token sequence of the sorted questions, with the positions read back.
struct KevLayout {
  std::vector<std::uint32_t> tokens;
  std::vector<std::size_t> decide_positions;               // per question
  std::vector<std::vector<std::size_t>> option_positions;  // per question, per option
};
core::Result<KevLayout> build_kev_layout(const KevModel& model, const std::string& state_text,
                                         const std::vector<HeadQuestion>& questions);

// Fetches the hidden states of a token sequence; the engine's embedding request in production.
using EmbeddingFetch = std::function<core::Task<core::Result<EmbeddingRows>>(std::vector<std::uint32_t>)>;

// The decision flow over a model, with the rows supplied by `fetch`.
core::Task<core::Result<DecisionOutcome>> llama_decide(const DecisionModel& model, DecisionRequest request,
                                                       EmbeddingFetch fetch);

class LlamaDecisionEngine final : public DecisionEngine {
 public:
  LlamaDecisionEngine(state::App& app, std::uint16_t port, std::shared_ptr<EngineProcess> process,
                      DecisionModel model);
  Pending<DecisionOutcome> decide(DecisionRequest request) override;

 private:
  state::App& app_;
  std::uint16_t port_;
  std::shared_ptr<EngineProcess> process_;
  DecisionModel model_;
};

// The decision capability the artefacts call for, loaded from disk, or the
// load's refusal text.
core::Result<std::shared_ptr<DecisionEngine>> build_llama_decision_engine(state::App& app, std::uint16_t port,
                                                                          std::shared_ptr<EngineProcess> process,
                                                                          const DecisionArtifacts& artifacts);

}  // namespace engine
