/*
 * Answers multiple-choice questions about a request's state by turning hidden-state vectors into
 * one probability per option. Criteria are parsed before the first fetch, so a malformed question
 * costs no request. The kev path packs the state and the questions into one token sequence and
 * reads rows back at recorded positions, while the imajev path sends a prompt per question and
 * reads its last row. Both reach the server through the `fetch` callback, which the engine class
 * binds to its port, process and timeout. The first error ends the whole decision, so partial
 * answers are not returned.
 */
#include "engine/llama_decision.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/decision_answers.h"
#include "engine/llama.h"
#include "engine/llama_stream.h"
#include "state/app.h"

namespace engine {

using nlohmann::json;

namespace {

auto decision_logger() { return core::logger("app_lib::engine::llama"); }

constexpr std::size_t embedding_error_chars = 300;
// A UTF-8 character takes at most 4 bytes, so 1200 bytes are enough for 300 characters whatever
// the script.
constexpr std::size_t embedding_error_bytes = 4 * embedding_error_chars;
// With the leading prefix token, a full state fills 8192 positions, indexes 0 to 8191.
constexpr std::size_t max_state_ids = 8191;
constexpr std::size_t max_branch_ids = 8192;
// Only a starting capacity: the token vector grows past it when the state or the questions are
// longer.
constexpr std::size_t reserved_sequence_ids = 2048;

// A 401 gets a fixed text and its body is dropped. A 5xx is marked as an unhealthy engine; other
// statuses, such as 400, carry no marker because they say nothing about the engine's health. The
// body is made valid UTF-8 before it is cut, so the cut counts whole characters.
core::Error embedding_status_error(long status, std::string_view body) {
  if (status == 401) return core::Error{fmt::format("{}{}", engine_unhealthy_marker, llama_key_refused_text)};
  const bool sick = status >= 500 && status <= 599;
  const std::string text = core::to_valid_utf8(body);
  return core::Error{fmt::format("{}llama-server /embedding HTTP {}: {}", sick ? engine_unhealthy_marker : "",
                                 core::http::status_line(status, core::http::unknown_status_text), core::utf8_char_prefix(text, embedding_error_chars))};
}

// Shared by the stream callbacks and the coroutine awaiting them. Status 0 counts as not ok, so
// nothing is taken for a success before the head arrives.
struct EmbeddingReply {
  long status = 0;
  bool got_head = false;
  std::string body;

  bool ok_status() const { return status >= 200 && status <= 299; }
};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

std::string embedding_request_body(const std::vector<std::uint32_t>& tokens) {
  // A generic map: "add_special_tokens" sorts before "input".
  json body = json::object();
  // Ids added by the server would shift the rows away from the token positions and break the count
  // check on the reply.
  body["add_special_tokens"] = false;
  body["input"] = tokens;
  return body.dump();
}

// Only the first element of the outer array is read. An element that is not a number, such as
// null, becomes 0.0 and keeps its place, so the row's dimension is unchanged; a row that is not an
// array fails the reply.
core::Result<EmbeddingRows> parse_embedding_reply(std::string_view body, std::size_t token_count) {
  json reply;
  try {
    reply = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return core::Error{e.what()};
  }
  // Points into `reply`, which therefore has to outlive the loop below.
  const json* rows = nullptr;
  if (reply.is_array() && !reply.empty() && reply[0].is_object()) {
    const auto it = reply[0].find("embedding");
    if (it != reply[0].end() && it->is_array()) rows = &*it;
  }
  if (!rows) return core::Error{"/embedding 响应形状非预期（缺 [0].embedding 数组）"};
  EmbeddingRows out;
  out.reserve(rows->size());
  for (const json& row : *rows) {
    if (!row.is_array()) return core::Error{"/embedding 响应向量行非数组"};
    std::vector<float> values;
    values.reserve(row.size());
    for (const json& v : row) values.push_back(v.is_number() ? static_cast<float>(v.get<double>()) : 0.0f);
    out.push_back(std::move(values));
  }
  // Equal counts are what let callers use a token's position as its row index.
  if (out.size() != token_count) {
    return core::Error{fmt::format("/embedding 返回 {} 向量 != token 数 {}", out.size(), token_count)};
  }
  return out;
}

core::Task<core::Result<EmbeddingRows>> llama_embeddings(core::Runtime& runtime, std::uint16_t port,
                                                         std::string access_key, std::vector<std::uint32_t> tokens,
                                                         std::uint64_t timeout_secs) {
  // The tokens are only read here, since their count is needed again to check the reply.
  auto request = llama_post_request(port, "/embedding", access_key, embedding_request_body(tokens), timeout_secs);

  // Shared ownership lets the handlers, which are moved into the stream call, and this coroutine
  // use the same reply.
  auto reply = std::make_shared<EmbeddingReply>();
  core::http::StreamHandlers handlers;
  handlers.on_head = [reply](const core::http::Response& head) {
    reply->status = head.status;
    reply->got_head = true;
    return true;
  };
  handlers.on_body = [reply](std::string_view piece) {
    // A 2xx body is kept whole, an error body only up to 1200 bytes: with 1000 stored, a 500-byte
    // piece adds 200. The inner min keeps the unsigned subtraction from wrapping.
    if (reply->ok_status()) reply->body.append(piece);
    else reply->body.append(piece.substr(0, embedding_error_bytes - std::min(embedding_error_bytes, reply->body.size())));
    return true;
  };
  auto outcome = co_await core::http::stream(runtime, std::move(request), std::move(handlers));
  if (!outcome) {
    const auto& failure = outcome.error();
    // Three ways to fail: no head means no answer at all; an error status outranks the broken body
    // that followed it; a 2xx cut short reports the transport's own text.
    if (!reply->got_head) co_return llama_unanswered_error(failure);
    if (!reply->ok_status()) co_return embedding_status_error(reply->status, "");
    co_return core::Error{failure.text};
  }
  if (!reply->ok_status()) co_return embedding_status_error(reply->status, reply->body);
  co_return parse_embedding_reply(reply->body, tokens.size());
}

// Each question is a branch: middle, text, start/option/end per option, suffix. With 3 state
// tokens, 2 text tokens and options of 1 and 2 tokens, the prefix is at 0, the branch runs from 4
// to 14, the options are read at 9 and 13, and the decision at 14.
core::Result<KevLayout> build_kev_layout(const KevModel& model, const std::string& state_text,
                                         const std::vector<HeadQuestion>& questions) {
  const tokenizer::Tokenizer& tok = *model.tokenizer;
  const SpecialTokens& sp = model.special;
  KevLayout layout;
  layout.tokens.reserve(reserved_sequence_ids);
  layout.tokens.push_back(sp.fim_prefix);
  const auto state_ids = tokenize_text(tok, state_text);
  // A state that is too long loses its tail without an error, unlike a question branch, which is
  // refused.
  layout.tokens.insert(layout.tokens.end(), state_ids.begin(),
                       state_ids.begin() + static_cast<std::ptrdiff_t>(std::min(max_state_ids, state_ids.size())));
  for (const HeadQuestion& q : questions) {
    const std::size_t branch_start = layout.tokens.size();
    layout.tokens.push_back(sp.fim_middle);
    const auto text_ids = tokenize_text(tok, q.text);
    layout.tokens.insert(layout.tokens.end(), text_ids.begin(), text_ids.end());
    std::vector<std::size_t> options;
    for (const std::string& option : q.options) {
      layout.tokens.push_back(sp.box_start);
      const auto ids = tokenize_text(tok, option);
      layout.tokens.insert(layout.tokens.end(), ids.begin(), ids.end());
      // Taken before the push, so it is the index of the closing marker, not of the option's last
      // token.
      options.push_back(layout.tokens.size());
      layout.tokens.push_back(sp.box_end);
    }
    layout.decide_positions.push_back(layout.tokens.size());
    layout.tokens.push_back(sp.fim_suffix);
    const std::size_t branch = layout.tokens.size() - branch_start;
    // The count includes the markers: 8192 tokens pass, 8193 fail. The limit is per branch, not
    // for the whole sequence.
    if (branch > max_branch_ids) return core::Error{fmt::format("question branch too long: {} tokens", branch)};
    layout.option_positions.push_back(std::move(options));
  }
  return layout;
}

namespace {

// Stores the answer under the question's id, or adds that id to the error so the caller can tell
// which question failed.
core::Result<void> add_answer(json& answers, const std::string& id, QuestionKind kind,
                              const std::vector<std::string>& labels, const std::vector<double>& probabilities) {
  auto answer = build_decision_answer(kind, labels, probabilities);
  if (!answer) return core::Error{fmt::format("{}: question={}", answer.error().text, id)};
  answers[id] = std::move(*answer);
  return {};
}

core::Task<core::Result<DecisionOutcome>> decide_kev(const KevModel& model, const DecisionRequest& request,
                                                     EmbeddingFetch fetch) {
  // `ids`, `questions` and both position lists of the layout run in parallel, so one index `qi`
  // serves them all.
  std::vector<std::string> ids;
  std::vector<HeadQuestion> questions;
  for (const auto& [id, spec] : request.questions) {  // the map keeps byte order of the ids
    auto parsed = parse_head_criteria(spec);
    if (!parsed) co_return std::move(parsed).error();
    ids.push_back(id);
    questions.push_back(std::move(*parsed));
  }
  auto layout = build_kev_layout(model, render_value_indented(request.state), questions);
  if (!layout) co_return std::move(layout).error();

  // The time covers the fetch alone, not the layout or the scoring.
  const auto start = std::chrono::steady_clock::now();
  auto rows = co_await fetch(layout->tokens);
  if (!rows) co_return std::move(rows).error();
  DecisionOutcome outcome;
  outcome.prompt_ms = elapsed_ms(start);

  const DecisionHead& head = model.head;
  json answers = json::object();
  for (std::size_t qi = 0; qi < questions.size(); ++qi) {
    const std::size_t p = layout->decide_positions[qi];
    // `fetch` comes from the caller, so the row count is checked here again before indexing.
    if (p >= rows->size()) co_return core::Error{fmt::format("embedding 响应缺 decide 位 {}（长度 {}）", p, rows->size())};
    std::vector<std::vector<float>> option_rows;
    for (std::size_t pos : layout->option_positions[qi]) {
      if (pos >= rows->size()) {
        co_return core::Error{fmt::format("embedding 响应缺选项位 {}（长度 {}）", pos, rows->size())};
      }
      option_rows.push_back((*rows)[pos]);
    }
    const auto& decide_row = (*rows)[p];
    // Every vector must have the head's dimension before scoring combines them.
    if (decide_row.size() != head.dim) {
      co_return core::Error{fmt::format("decide 向量维度 {} != 模型 {}", decide_row.size(), head.dim)};
    }
    for (const auto& row : option_rows) {
      if (row.size() != head.dim) co_return core::Error{fmt::format("选项向量维度 {} != 模型 {}", row.size(), head.dim)};
    }
    // Probabilities follow the order in which the option rows were gathered, which is the order of
    // the labels passed next.
    const auto probabilities = softmax(head_scores(head, decide_row, option_rows));
    auto added = add_answer(answers, ids[qi], questions[qi].kind, questions[qi].options, probabilities);
    if (!added) co_return std::move(added).error();
  }
  outcome.content = answers.dump();
  outcome.prompt_tokens = static_cast<std::uint32_t>(layout->tokens.size());
  co_return outcome;
}

// Fetches run one after another, each awaited before the next prompt is built.
core::Task<core::Result<DecisionOutcome>> decide_imajev(const ImajevModel& model, const DecisionRequest& request,
                                                        EmbeddingFetch fetch) {
  std::vector<std::pair<std::string, ReadoutQuestion>> questions;
  for (const auto& [id, spec] : request.questions) {
    auto parsed = parse_decision_criteria(spec);
    if (!parsed) co_return std::move(parsed).error();
    questions.emplace_back(id, std::move(*parsed));
  }
  // Unlike the kev path, this time spans all the questions, including prompt building and scoring.
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t token_count = 0;
  json answers = json::object();
  for (const auto& [id, q] : questions) {
    auto prompt = build_readout_prompt(model.readout, *model.tokenizer, request.state, q);
    if (!prompt) co_return std::move(prompt).error();
    // Read before the prompt is moved into the fetch; both the error text and the total need it.
    const std::size_t n_ids = prompt->size();
    auto rows = co_await fetch(std::move(*prompt));
    if (!rows) co_return std::move(rows).error();
    if (rows->empty()) co_return core::Error{fmt::format("embedding 响应为空（{} tokens）", n_ids)};
    // Only the row of the last prompt token is used, hence the check for an empty reply above.
    auto probabilities = readout_probabilities(model.readout, rows->back(), q.options.size());
    if (!probabilities) co_return std::move(probabilities).error();
    std::vector<std::string> labels;
    for (const auto& option : q.options) labels.push_back(option.first);
    auto added = add_answer(answers, id, q.kind, labels, *probabilities);
    if (!added) co_return std::move(added).error();
    // The reported total is a sum over prompts: 100 and 120 tokens give 220.
    token_count += n_ids;
  }
  DecisionOutcome outcome;
  outcome.content = answers.dump();
  outcome.prompt_ms = elapsed_ms(start);
  outcome.prompt_tokens = static_cast<std::uint32_t>(token_count);
  co_return outcome;
}

}  // namespace

// `model` is held by reference and must live until the task ends. `request` lives in this
// coroutine's frame, and awaiting the inner task here keeps it valid while that task refers to it.
core::Task<core::Result<DecisionOutcome>> llama_decide(const DecisionModel& model, DecisionRequest request,
                                                       EmbeddingFetch fetch) {
  if (const auto* kev = std::get_if<KevModel>(&model)) co_return co_await decide_kev(*kev, request, std::move(fetch));
  co_return co_await decide_imajev(std::get<ImajevModel>(model), request, std::move(fetch));
}

LlamaDecisionEngine::LlamaDecisionEngine(state::App& app, std::uint16_t port, std::shared_ptr<EngineProcess> process,
                                         DecisionModel model)
    : app_(app), port_(port), process_(std::move(process)), model_(std::move(model)) {}

// The task uses `model_` in place, so the engine must outlive it. The callback holds its own share
// of the process and asks it for the access key at each fetch. The timeout applies to each fetch,
// so an imajev request with three questions may take up to three times as long.
Pending<DecisionOutcome> LlamaDecisionEngine::decide(DecisionRequest request) {
  // Copied out before `request` is moved below.
  const std::uint64_t timeout = request.timeout_secs;
  EmbeddingFetch fetch = [&runtime = app_.runtime(), port = port_, process = process_,
                          timeout](std::vector<std::uint32_t> tokens) {
    return llama_embeddings(runtime, port, process->access_key(), std::move(tokens), timeout);
  };
  co_return co_await llama_decide(model_, std::move(request), std::move(fetch));
}

// The kind of artefacts picks the kind of model, and thereby the path `llama_decide` takes. An
// engine is built only once all its files have loaded. Kev load errors pass through unchanged,
// while imajev ones gain the path of the file concerned.
core::Result<std::shared_ptr<DecisionEngine>> build_llama_decision_engine(state::App& app, std::uint16_t port,
                                                                          std::shared_ptr<EngineProcess> process,
                                                                          const DecisionArtifacts& artifacts) {
  if (const auto* kev = std::get_if<KevArtifacts>(&artifacts)) {
    auto loaded = load_decision_head(kev->head, kev->tokenizer);
    if (!loaded) return std::move(loaded).error();
    // Logged before the head is moved into the model on the next line.
    decision_logger()->info("decision head loaded: dp={} dim={}", loaded->head.dp, loaded->head.dim);
    KevModel model{std::move(loaded->head), std::move(loaded->tokenizer), loaded->special};
    return std::shared_ptr<DecisionEngine>(
        std::make_shared<LlamaDecisionEngine>(app, port, std::move(process), DecisionModel{std::move(model)}));
  }
  const auto& imajev = std::get<ImajevArtifacts>(artifacts);
  auto readout = load_readout(imajev.readout, imajev.manifest, imajev.calibration);
  if (!readout) {
    return core::Error{fmt::format("imajev 读出工件加载失败 {}: {}", imajev.readout.string(), readout.error().text)};
  }
  auto tok = tokenizer::Tokenizer::from_file(imajev.tokenizer);
  if (!tok) {
    return core::Error{fmt::format("imajev 决策 tokenizer 加载失败 {}: {}", imajev.tokenizer.string(), tok.error().text)};
  }
  // Reads the readout while it is still in place; the next line moves it out.
  decision_logger()->info("decision readout loaded: codes={} hidden={}", readout->codes.size(), readout->hidden);
  ImajevModel model{std::move(*readout), std::move(*tok)};
  return std::shared_ptr<DecisionEngine>(
      std::make_shared<LlamaDecisionEngine>(app, port, std::move(process), DecisionModel{std::move(model)}));
}

}  // namespace engine
