/*
 * Answers the server's HTTP requests: health checks, chat completions, whole or streamed, and
 * embeddings. A chat request is counted, may meet an injected fault, is parsed into a prompt,
 * takes a slot, has its whole answer planned, and only then is sent with the configured delays.
 * Requests share the statistics, the slots and the id counter; scope objects undo the count and
 * the slot on every return path. The handlers return whether the connection may serve another
 * request, so false after a fault or a stop ends it.
 */
#include "service.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <unistd.h>

#include "common/sse.h"

namespace fake_llama {

using nlohmann::json;
using std::chrono::steady_clock;

namespace {

// Other statuses split at 500: 400 gives invalid_request_error, 500 gives server_error.
std::string error_type(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 501: return "not_supported_error";
    case 503: return "unavailable_error";
    default: return status < 500 ? "invalid_request_error" : "server_error";
  }
}

// Hands keep_alive back so that a handler can send its reply and return in one statement.
bool send_json(fake::Connection& conn, int status, const json& body, bool keep_alive) {
  fake::send_response(conn, status, "application/json; charset=utf-8", body.dump(), keep_alive);
  return keep_alive;
}

bool send_error(fake::Connection& conn, int status, const std::string& message, bool keep_alive) {
  return send_json(conn, status, error_body(status, message), keep_alive);
}

double millis_between(steady_clock::time_point from, steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A phase too short to measure gives 0 instead of a division by zero. 20 tokens in 500 ms give 40.
double per_second(int count, double ms) { return ms > 0 ? count * 1000.0 / ms : 0.0; }

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Leaves the count in the statistics when the request ends, however it ends.
class InFlight {
 public:
  // The count is the one at entry, this request included; it does not follow later changes.
  explicit InFlight(ChatStats& stats) : stats_(stats), count_(stats.enter()) {}
  ~InFlight() { stats_.leave(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  int count() const { return count_; }

 private:
  ChatStats& stats_;
  int count_;
};

}  // namespace

// An empty type is derived from the status. A caller passes its own where the status alone is too
// coarse, as for a prompt that exceeds the context.
json error_body(int status, const std::string& message, const std::string& type) {
  return {{"error", {{"code", status}, {"message", message}, {"type", type.empty() ? error_type(status) : type}}}};
}

// ---- statistics ----

int ChatStats::enter() {
  // The file is written under the same lock as the counters, so an older state cannot overwrite a
  // newer one.
  std::lock_guard lock{mutex_};
  ++requests_;
  ++in_flight_;
  if (in_flight_ > max_in_flight_) max_in_flight_ = in_flight_;
  write_locked();
  return in_flight_;
}

void ChatStats::leave() {
  std::lock_guard lock{mutex_};
  // Only the current count falls; the total and the maximum stay.
  --in_flight_;
  write_locked();
}

int ChatStats::max_in_flight() const {
  std::lock_guard lock{mutex_};
  return max_in_flight_;
}

// The caller must hold mutex_. A failed write is only a warning, so the request still gets its
// answer.
void ChatStats::write_locked() const {
  const json stats = {{"port", port_},
                      {"chat_requests", requests_},
                      {"in_flight", in_flight_},
                      {"max_in_flight", max_in_flight_}};
  if (!fake::write_file_atomic(file_, stats.dump())) fake::warn_line("cannot write " + file_.string());
}

// ---- routing ----

struct LlamaService::Generation {
  // All that the two senders need, fixed before the first byte goes out, so streamed and whole
  // replies are built from the same plan.
  std::string id;
  std::string model;
  std::time_t created = 0;
  std::vector<std::string> reasoning;
  std::vector<std::string> content;
  std::string finish_reason;
  int prompt_tokens = 0;  // the whole prompt
  int cached_tokens = 0;  // of which the slot's cache held this many
  bool include_usage = false;
  // Start of the prompt phase in the timings; it ends when the sender begins with the pieces.
  steady_clock::time_point received;
};

namespace {

// Frees the slot when the request ends, however it ends; the slot then holds the
// prompt and what was generated of the answer.
class SlotHold {
 public:
  // Takes its own copy of the prompt ids, because generated ids are appended to it and the whole
  // list is moved to the slot at the end.
  SlotHold(Slots& slots, Slots::Lease lease, std::vector<std::uint32_t> prompt)
      : slots_(slots), lease_(lease), tokens_(std::move(prompt)) {}
  ~SlotHold() { slots_.give_back(lease_.index, std::move(tokens_)); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  int cached() const { return lease_.cached; }
  // Call it for the reasoning first and then the content, the order in which they are sent.
  void generated(const std::vector<std::string>& pieces) {
    for (const auto& p : pieces) tokens_.push_back(piece_id(p));
  }

 private:
  Slots& slots_;
  Slots::Lease lease_;
  std::vector<std::uint32_t> tokens_;
};

}  // namespace

// slots_ is built from options_, not from the parameter, which has been moved from by then. This
// needs options_ to be declared before slots_ in the class.
LlamaService::LlamaService(Options options, fake::KnobSource knobs, const ServiceFiles& files,
                           std::uint16_t port, int slot_context, const fake::StopFlag& stop)
    : options_(std::move(options)),
      knobs_(std::move(knobs)),
      request_log_(files.request_log),
      token_log_(files.token_log),
      stats_(files.stats, port),
      slots_(static_cast<int>(options_.parallel), slot_context),
      port_(port),
      stop_(stop) {}

bool LlamaService::handle(const fake::HttpRequest& req, fake::Connection& conn) {
  // /health is polled every second and would drown the record.
  if ((req.path == "/health" || req.path == "/v1/health") && req.method == "GET") return health(req, conn);
  // The key is checked before the path, so an unknown path without a valid key gives 401, not 404.
  if (!authorised(req)) {
    record(req, std::nullopt);
    fake::log_line("fake-llama " + req.method + " " + req.path + " refused: invalid API key");
    return send_error(conn, 401, "Invalid API Key", req.keep_alive());
  }
  // Chat comes before the general record call because it writes its own record, with the number of
  // requests in flight.
  if (req.path == "/v1/chat/completions" && req.method == "POST") return chat(req, conn);
  record(req, std::nullopt);
  fake::log_line("fake-llama " + req.method + " " + req.path);
  if (req.path == "/embedding" && req.method == "POST") return embedding(req, conn);
  return send_error(conn, 404, "File Not Found", req.keep_alive());
}

// Requests are refused with 503 for ready_delay after started_, or for good when never_ready is
// set.
bool LlamaService::loading(const Behaviour& b) const {
  return b.never_ready || steady_clock::now() - started_ < b.ready_delay;
}

// The real server takes the key as a bearer token or in X-Api-Key.
bool LlamaService::authorised(const fake::HttpRequest& req) const {
  // Without a configured key nothing is checked.
  if (options_.api_key.empty()) return true;
  // A wrong bearer token does not end the check: a matching X-Api-Key is still enough. Both
  // comparisons are exact, including the case of "Bearer".
  if (const std::string* bearer = req.header("authorization")) {
    if (*bearer == "Bearer " + options_.api_key) return true;
  }
  const std::string* header = req.header("x-api-key");
  return header && *header == options_.api_key;
}

void LlamaService::record(const fake::HttpRequest& req, std::optional<int> in_flight) {
  if (!request_log_.enabled()) return;
  // "t" counts milliseconds since started_, and the body is kept as raw text, so malformed JSON
  // can be recorded as well.
  json line = {{"t", static_cast<long long>(millis_between(started_, steady_clock::now()))},
               {"pid", static_cast<long long>(::getpid())},
               {"port", port_},
               {"method", req.method},
               {"path", req.path},
               {"body", req.body}};
  // Present only for chat requests that passed the key check.
  if (in_flight) line["in_flight"] = *in_flight;
  request_log_.append(line);
}

std::string LlamaService::model_name(const json& body) const {
  // Echoes the name the client sent. Otherwise the file name serves: "/models/a.gguf" gives
  // "a.gguf".
  if (body.contains("model") && body["model"].is_string()) return body["model"];
  return std::filesystem::path{options_.model_path}.filename().string();
}

bool LlamaService::health(const fake::HttpRequest& req, fake::Connection& conn) {
  if (loading(read_behaviour(knobs_))) return send_error(conn, 503, "Loading model", req.keep_alive());
  return send_json(conn, 200, {{"status", "ok"}}, req.keep_alive());
}

// ---- chat ----

bool LlamaService::chat(const fake::HttpRequest& req, fake::Connection& conn) {
  // Taken first, so the reported prompt time covers parsing and the taking of a slot.
  const auto received = steady_clock::now();
  const Behaviour b = read_behaviour(knobs_);
  const bool keep = req.keep_alive();
  // Must precede the record, whose count includes this request. It also counts requests that are
  // refused or hang below.
  InFlight in_flight{stats_};
  record(req, in_flight.count());
  fake::log_line("fake-llama POST /v1/chat/completions (in flight " + std::to_string(in_flight.count()) +
                 ", max " + std::to_string(stats_.max_in_flight()) + ")");

  // Loading, hanging and the injected status come before the body is parsed, so they apply to
  // malformed requests too.
  if (loading(b)) return send_error(conn, 503, "Loading model", keep);
  if (b.hang) {
    // Sends nothing at all and holds the request until the peer closes or the server stops.
    conn.wait_for_peer_close(stop_);
    return false;
  }
  if (b.chat_status) {
    const std::string message = b.error_message.empty() ? "fake-llama: injected error" : b.error_message;
    return send_error(conn, b.chat_status, message, keep);
  }

  const json body = json::parse(req.body, nullptr, false);
  // Parsing without exceptions marks bad input as discarded. Valid JSON that is not an object is
  // refused as well, since the lookups below need one.
  if (body.is_discarded() || !body.is_object()) {
    return send_error(conn, 400, "invalid JSON in request body", keep);
  }
  auto prompt = read_prompt(body.value("messages", json{}));
  if (auto* error = std::get_if<PromptError>(&prompt)) return send_error(conn, error->status, error->message, keep);
  const Prompt& p = std::get<Prompt>(prompt);
  // Media without a projector fail inside the server's request parsing: a 500, as there.
  if (p.image_parts > 0 && !options_.mmproj_path) {
    return send_error(conn, 500, "image input is not supported - hint: if this is unexpected, you may need to provide the mmproj", keep);
  }
  if (p.audio_parts > 0 && !options_.mmproj_path) {
    return send_error(conn, 500, "audio input is not supported - hint: if this is unexpected, you may need to provide the mmproj", keep);
  }
  // A prompt that just fills the context is refused too, because no room is left for an answer:
  // with a context of 4096, 4095 tokens pass and leave one.
  if (p.tokens() >= slots_.context()) {
    json error = error_body(400,
                            "request (" + std::to_string(p.tokens()) + " tokens) exceeds the available context size (" +
                                std::to_string(slots_.context()) + " tokens), try increasing it",
                            "exceed_context_size_error");
    // The numbers are repeated as fields so that a client need not pick them out of the message.
    error["error"]["n_prompt_tokens"] = p.tokens();
    error["error"]["n_ctx"] = slots_.context();
    return send_json(conn, 400, error, keep);
  }

  // Only an explicit false turns the cache off.
  const bool use_cache = !body.contains("cache_prompt") || body["cache_prompt"] != false;
  // Taken after the last refusal, so a rejected request never holds a slot. Being declared after
  // in_flight, it is destroyed first: the slot is given back before the count drops.
  SlotHold slot{slots_, slots_.take(p.ids, use_cache), p.ids};
  Generation gen;
  {
    // Chat requests can run at the same time, and the lock keeps their ids distinct.
    std::lock_guard lock{ids_mutex_};
    gen.id = "chatcmpl-fake-" + std::to_string(++next_id_);
  }
  gen.model = model_name(body);
  gen.created = std::time(nullptr);
  gen.received = received;
  gen.cached_tokens = slot.cached();
  plan_answer(body, p, b, gen);
  // The ids are noted before sending, so the slot gets the whole planned answer even if the client
  // leaves halfway.
  slot.generated(gen.reasoning);
  slot.generated(gen.content);

  if (body.value("stream", false) == true) return stream_chat(req, conn, gen, b);
  return complete_chat(req, conn, gen, b);
}

namespace {

// A null finish_reason tells the client that more chunks follow.
json chunk(const std::string& id, const std::string& model, std::time_t created, json delta,
           json finish_reason) {
  return {{"id", id},
          {"object", "chat.completion.chunk"},
          {"created", created},
          {"model", model},
          {"system_fingerprint", "fake-llama"},
          {"choices", json::array({{{"index", 0},
                                    {"delta", std::move(delta)},
                                    {"finish_reason", std::move(finish_reason)}}})}};
}

// A token's chunk as chunk(…).dump() writes it (keys sorted, no blanks),
// without a document per token: only the piece changes between them.
class TokenChunk {
 public:
  // The result must match chunk() byte for byte, so a field added or renamed there has to be
  // changed here too. The split works because "choices" sorts before the other members.
  TokenChunk(const std::string& id, const std::string& model, std::time_t created) {
    // The members after "choices", written once; their opening brace dropped.
    const json rest = {{"created", created},
                       {"id", id},
                       {"model", model},
                       {"object", "chat.completion.chunk"},
                       {"system_fingerprint", "fake-llama"}};
    tail_ = R"(},"finish_reason":null,"index":0}],)" + rest.dump().substr(1);
  }

  // The piece goes through json for its quotes and escapes, but the key is copied as it is and
  // must need none. "role" comes last because it sorts after both "content" and
  // "reasoning_content". The piece "cat" with a role begins
  // {"choices":[{"delta":{"content":"cat","role":"assistant"}.
  std::string text(const char* key, const std::string& piece, bool with_role) const {
    std::string out = R"({"choices":[{"delta":{")";
    out += key;
    out += R"(":)";
    out += json(piece).dump();
    if (with_role) out += R"(,"role":"assistant")";
    out += tail_;
    return out;
  }

 private:
  std::string tail_;
};

// prompt_n is the part that was not cached: a prompt of 100 tokens with 60 cached gives cache_n 60
// and prompt_n 40. Zero counts give 0 per token instead of a division by zero.
json timings(int cache_n, int prompt_n, double prompt_ms, int predicted_n, double predicted_ms) {
  return {{"cache_n", cache_n},
          {"prompt_n", prompt_n},
          {"prompt_ms", prompt_ms},
          {"prompt_per_token_ms", prompt_n > 0 ? prompt_ms / prompt_n : 0.0},
          {"prompt_per_second", per_second(prompt_n, prompt_ms)},
          {"predicted_n", predicted_n},
          {"predicted_ms", predicted_ms},
          {"predicted_per_token_ms", predicted_n > 0 ? predicted_ms / predicted_n : 0.0},
          {"predicted_per_second", per_second(predicted_n, predicted_ms)}};
}

// prompt_tokens is the whole prompt, cached part included.
json usage(int prompt_tokens, int cached, int predicted_n) {
  return {{"prompt_tokens", prompt_tokens},
          {"completion_tokens", predicted_n},
          {"total_tokens", prompt_tokens + predicted_n},
          {"prompt_tokens_details", {{"cached_tokens", cached}}}};
}

}  // namespace

// The pieces of the answer, cut by max_tokens or by the end of the slot's context.
void LlamaService::plan_answer(const json& body, const Prompt& p, const Behaviour& b, Generation& gen) {
  gen.prompt_tokens = p.tokens();
  gen.reasoning = reasoning_pieces(p.text, b.reasoning ? b.reasoning_tokens : 0);
  gen.content = answer_pieces(p.text, b.tokens, b.split_utf8);
  gen.finish_reason = "stop";
  // At least 1, because chat has refused prompts that fill the context; otherwise the cast of a
  // negative number would give a huge limit.
  auto cap = static_cast<std::size_t>(slots_.context() - p.tokens());
  const json max_tokens = body.value("max_tokens", json{});
  // Zero, negative and non-integer limits are ignored, which leaves the context as the only bound.
  if (max_tokens.is_number_integer() && max_tokens.get<long long>() > 0) {
    cap = std::min(cap, static_cast<std::size_t>(max_tokens.get<long long>()));
  }
  // The reasoning uses up the limit first. With 8 reasoning and 20 content pieces, a limit of 12
  // leaves 8 and 4, and a limit of 5 leaves 5 and none. An answer that exactly fits still ends
  // with "stop".
  if (gen.reasoning.size() + gen.content.size() > cap) {
    gen.finish_reason = "length";
    if (gen.reasoning.size() > cap) gen.reasoning.resize(cap);
    gen.content.resize(cap - gen.reasoning.size());
  }
  const json options = body.value("stream_options", json{});
  gen.include_usage = options.is_object() && options.value("include_usage", false) == true;
}

bool LlamaService::stream_chat(const fake::HttpRequest& req, fake::Connection& conn,
                               const Generation& gen, const Behaviour& b) {
  const bool keep = req.keep_alive();
  // The head goes out before the first token, as the real server sends it.
  fake::ChunkedResponse out{conn, 200, "text/event-stream", keep};
  fake::SseWriter sse{out, b.crlf, stop_};
  int sent = 0;
  // The single way out for events, so that drop_after counts them all, the closing ones included.
  // With 3, three events go out and the fourth attempt drops the connection; 0 drops before the
  // first, and a negative value turns it off.
  auto emit = [&](const std::string& payload, bool may_split) {
    if (b.drop_after >= 0 && sent >= b.drop_after) {
      conn.drop();
      return false;
    }
    ++sent;
    // Only token chunks ask for splitting; the other events stay whole even when split_utf8 is
    // set.
    return sse.event(payload, may_split && b.split_utf8);
  };
  auto emit_chunk = [&](json delta, json finish, bool may_split) {
    return emit(chunk(gen.id, gen.model, gen.created, std::move(delta), std::move(finish)).dump(), may_split);
  };
  // When each piece left, on the monotonic clock, for benchmarks that time
  // the path from here to the reader.
  std::vector<long long> emitted;
  auto monotonic_ns = [] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count());
  };
  // The role rides on the first token's chunk.
  bool first = true;
  const TokenChunk token_chunk{gen.id, gen.model, gen.created};
  auto emit_pieces = [&](const std::vector<std::string>& pieces, const char* key) {
    for (const auto& piece : pieces) {
      // The wait precedes each piece, the first included, and returns true when the server is
      // stopping, which ends the stream.
      if (stop_.wait_for(b.token_delay)) return false;
      const bool with_role = std::exchange(first, false);
      if (!emit(token_chunk.text(key, piece, with_role), true)) return false;
      // Noted after the event was written, and only when there is a log to receive it.
      if (token_log_.enabled()) emitted.push_back(monotonic_ns());
    }
    return true;
  };

  // Sends the end marker with no chunk before it, though the answer has been planned and its slot
  // taken.
  if (b.done_only) return emit("[DONE]", false) && out.finish() && keep;
  const auto generating = steady_clock::now();
  if (!emit_pieces(gen.reasoning, "reasoning_content") || !emit_pieces(gen.content, "content")) return false;
  // With no pieces at all nothing has carried the role yet, so it goes out in a chunk of its own.
  if (first && !emit_chunk({{"role", "assistant"}, {"content", nullptr}}, nullptr, false)) return false;

  const int predicted = static_cast<int>(gen.reasoning.size() + gen.content.size());
  const json times = timings(gen.cached_tokens, gen.prompt_tokens - gen.cached_tokens,
                             millis_between(gen.received, generating), predicted,
                             millis_between(generating, steady_clock::now()));
  // The finish reason travels with an empty delta after the last piece.
  json last = chunk(gen.id, gen.model, gen.created, json::object(), gen.finish_reason);
  if (!gen.include_usage) {
    // Without a usage chunk, the timings ride on this last one.
    last["timings"] = times;
    if (!emit(last.dump(), false)) return false;
  } else {
    // Asked for usage, the server sends it (with the timings) in one more chunk without choices.
    json tail = chunk(gen.id, gen.model, gen.created, json::object(), nullptr);
    tail["choices"] = json::array();
    tail["timings"] = times;
    tail["usage"] = usage(gen.prompt_tokens, gen.cached_tokens, predicted);
    if (!emit(last.dump(), false) || !emit(tail.dump(), false)) return false;
  }
  if (!emit("[DONE]", false)) return false;
  // Reached only when the events were all sent, so broken streams leave no line here. Both times
  // come from steady_clock and can be subtracted from each other.
  if (token_log_.enabled()) {
    const auto received_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(gen.received.time_since_epoch());
    token_log_.append({{"body", req.body}, {"received_ns", static_cast<long long>(received_ns.count())},
                       {"emit_ns", emitted}});
  }
  // finish() stands first so that the chunked body is closed even when the connection is not kept.
  return out.finish() && keep;
}

bool LlamaService::complete_chat(const fake::HttpRequest& req, fake::Connection& conn,
                                 const Generation& gen, const Behaviour& b) {
  const auto generating = steady_clock::now();
  const int predicted = static_cast<int>(gen.reasoning.size() + gen.content.size());
  // Waits in one go for as long as streaming would spend on its token delays: 50 pieces at 20 ms
  // take 1 s. A stop during the wait ends the request without a reply.
  if (stop_.wait_for(b.token_delay * predicted)) return false;
  json message = {{"role", "assistant"}, {"content", joined(gen.content)}};
  // The field is left out, not sent empty, when there was no reasoning.
  if (!gen.reasoning.empty()) message["reasoning_content"] = joined(gen.reasoning);
  const json reply = {
      {"id", gen.id},
      {"object", "chat.completion"},
      {"created", gen.created},
      {"model", gen.model},
      {"system_fingerprint", "fake-llama"},
      {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", gen.finish_reason}}})},
      {"usage", usage(gen.prompt_tokens, gen.cached_tokens, predicted)},
      {"timings", timings(gen.cached_tokens, gen.prompt_tokens - gen.cached_tokens,
                          millis_between(gen.received, generating), predicted,
                          millis_between(generating, steady_clock::now()))}};
  return send_json(conn, 200, reply, req.keep_alive());
}

// ---- embedding ----

bool LlamaService::embedding(const fake::HttpRequest& req, fake::Connection& conn) {
  const Behaviour b = read_behaviour(knobs_);
  const bool keep = req.keep_alive();
  // Loading is reported before the missing embedding option, so a client sees 501 only once the
  // server is ready.
  if (loading(b)) return send_error(conn, 503, "Loading model", keep);
  if (!options_.embedding) {
    return send_error(conn, 501,
                      "This server does not support embeddings. Start it with `--embeddings`", keep);
  }
  const json body = json::parse(req.body, nullptr, false);
  // Malformed JSON, a body that is no object and a missing "input" all become null here and share
  // the array error below.
  const json input = body.is_object() ? body.value("input", json{}) : json{};
  if (!input.is_array()) return send_error(conn, 400, "\"input\" must be an array of token ids", keep);
  if (input.empty()) return send_error(conn, 400, "\"input\" must not be empty", keep);

  json rows = json::array();
  for (const json& id : input) {
    // The parser stores non-negative whole numbers as unsigned, so -1, 1.5 and "7" fail the first
    // test. The second keeps the id within 32 bits, as the conversion below would cut it. One bad
    // id refuses the whole request.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFu) {
      return send_error(conn, 400, "\"input\" must be an array of token ids", keep);
    }
    rows.push_back(embedding_row(id.get<std::uint32_t>(), b.embedding_dim));
  }
  // One result with index 0 holds a row for each input token, in input order; the rows are not
  // merged into a single vector.
  return send_json(conn, 200, json::array({{{"index", 0}, {"embedding", std::move(rows)}}}), keep);
}

}  // namespace fake_llama
