// llama-server chat completions: the event-stream parser and the streamed request.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/llama.h"
#include "engine/llama_stream.h"
#include "engine/llama_delta.h"

namespace engine {

using nlohmann::json;

namespace {

auto llama_chat_logger() { return core::logger("app_lib::engine::llama"); }

// The pointer leads into event and must not outlive it. A missing, non-array or empty "choices"
// gives null.
const json* first_choice(const json& event) {
  const json* choices = core::json::member(&event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// A count is a non-negative integer; only its low 32 bits are kept.
std::optional<std::uint32_t> count_of(const json* v) {
  if (!v) return std::nullopt;
  // 4294967301 is kept as 5. Negative numbers and floating-point ones such as 12.0 give no count.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Accepts integers as well as fractions; a number written as a string gives nothing.
std::optional<double> time_of(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Most events are ASCII text: eight bytes at a time, before the full check.
bool plain_ascii(std::string_view text) {
  // The top bit of each of the eight bytes. ASCII bytes never have it set, so one AND tests a
  // whole word, whatever the byte order. A text of 19 bytes takes two words and then three single
  // bytes.
  constexpr std::uint64_t high_bits = 0x8080808080808080ull;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    // memcpy because the text may start at an address not aligned for a 64-bit read.
    std::memcpy(&word, text.data() + at, 8);
    if (word & high_bits) return false;
  }
  for (; at < text.size(); ++at) {
    if (static_cast<unsigned char>(text[at]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// ---- LlamaSseParser -------------------------------------------------------------

LlamaSseParser::LlamaSseParser(DeltaCallback sink) : sink_(std::move(sink)) {}

// The completion count comes from the finishing event, so an answer without any text still counts
// as output when the server reports generated tokens.
bool LlamaSseParser::produced_output() const {
  return !result_.content.empty() || !result_.reasoning.empty() || result_.completion_tokens > 0;
}

// Bytes after the last line feed wait in pending_ for a later call. With pending_ empty,
// "ab\ncd\nef" processes "ab" and "cd" and keeps "ef"; a following "g\n" then completes "efg".
void LlamaSseParser::feed(std::string_view bytes) {
  // A line feed never occurs inside a multi-byte character, so each complete
  // line decodes on its own exactly as the stream would.
  std::size_t start = 0;
  if (!pending_.empty()) {
    const auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      return;
    }
    // Only the line begun in an earlier call is put together in pending_; the complete lines after
    // it are read in place from bytes.
    pending_.append(bytes.substr(0, nl));
    process_line(pending_);
    // Cleared after process_line, which works on a view of this buffer.
    pending_.clear();
    start = nl + 1;
  }
  for (auto nl = bytes.find('\n', start); nl != std::string_view::npos; nl = bytes.find('\n', start)) {
    process_line(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  pending_.append(bytes.substr(start));
}

// Tries the quick scan on the raw line, then again on the repaired and trimmed payload, and parses
// a JSON document only when both decline. Each event must be folded in by just one of these ways,
// or its text would appear twice, hence the return after each success.
void LlamaSseParser::process_line(std::string_view raw) {
  const auto take_delta_event = [this](std::string_view payload) {
    // An empty result means that the scan declined the payload and nothing has been taken from it.
    // Content goes before reasoning, the same order as in process_event.
    auto pieces = scan_delta_event(payload);
    if (!pieces) return false;
    if (pieces->content) take_piece(*pieces->content, false);
    if (pieces->reasoning) take_piece(*pieces->reasoning, true);
    return true;
  };
  // The usual event, read off the raw line: the scan gives what the full road
  // below would (it checks the pieces it keeps and stops at anything else).
  if (raw.starts_with("data:") && take_delta_event(raw.substr(5))) return;
  // Declared outside the branch because raw is pointed at this text and used further down.
  std::string repaired;
  if (!plain_ascii(raw) && !core::is_valid_utf8(raw)) {
    repaired = core::to_valid_utf8(raw);
    raw = repaired;
  }
  // Also removes the carriage return left by a CRLF line ending.
  const std::string_view line = core::trim_unicode_space(raw);
  if (line.size() < 5 || !line.starts_with("data:")) return;
  const std::string_view payload = core::trim_unicode_space(line.substr(5));
  // The end marker of the stream is not JSON and carries nothing to fold in.
  if (payload == "[DONE]") return;
  // Nearly every event is a plain delta; only the others pay for a document.
  if (take_delta_event(payload)) return;
  // The last argument turns exceptions off: malformed JSON comes back as a discarded value and the
  // event is skipped, while the stream goes on.
  const json event = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (event.is_discarded()) return;
  process_event(event);
}

// Both the quick scan and the full parse end here, so text, count and sink stay in step. The
// pieces "Hel", "" and "lo" give "Hello", a delta_count of 2 and two calls of the sink.
void LlamaSseParser::take_piece(const std::string& text, bool is_reasoning) {
  if (text.empty()) return;
  (is_reasoning ? result_.reasoning : result_.content) += text;
  ++result_.delta_count;
  if (sink_) sink_(text, is_reasoning);
}

// Takes the text pieces of any event, then the counts and times if the event also finishes the
// answer. The pieces come first, so text carried by the finishing event is not lost.
void LlamaSseParser::process_event(const json& event) {
  using core::json::member;
  const json* choice = first_choice(event);
  const json* delta = member(choice, "delta");
  for (const auto& [key, is_reasoning] : {std::pair{"content", false}, std::pair{"reasoning_content", true}}) {
    const json* piece = member(delta, key);
    if (piece && piece->is_string()) take_piece(piece->get_ref<const std::string&>(), is_reasoning);
  }

  const json* finish = member(choice, "finish_reason");
  if (!finish || !finish->is_string()) return;
  const auto& reason = finish->get_ref<const std::string&>();
  // Any other reason leaves the counts and times as they were.
  if (reason != "stop" && reason != "length") return;
  const json* timings = member(&event, "timings");
  const json* usage = member(&event, "usage");
  // The server's own timings win over the usage block: prompt_n 12 with prompt_tokens 30 gives 12,
  // no usable prompt_n gives 30, and neither gives 0.
  auto first_count = [](const json* preferred, const json* fallback) {
    return count_of(preferred).value_or(count_of(fallback).value_or(0));
  };
  // Assigned, not added up: a second finishing event would replace the figures of the first.
  result_.prompt_tokens = first_count(member(timings, "prompt_n"), member(usage, "prompt_tokens"));
  result_.cached_tokens =
      first_count(member(timings, "cache_n"), member(member(usage, "prompt_tokens_details"), "cached_tokens"));
  result_.completion_tokens = first_count(member(timings, "predicted_n"), member(usage, "completion_tokens"));
  // Times are read from timings alone; without them they become 0.
  result_.prompt_ms = time_of(member(timings, "prompt_ms")).value_or(0.0);
  result_.predicted_ms = time_of(member(timings, "predicted_ms")).value_or(0.0);
}

// ---- stream_llama_chat -------------------------------------------------------------

namespace {

using ChatStream = LlamaStream<LlamaSseParser>;

}  // namespace

// 401 is handled first because it marks the engine as unhealthy although it lies outside the 5xx
// range. A 503 gets the marker too, a 404 does not.
core::Error llama_status_error(std::string_view what, long status, std::string_view body) {
  if (status == 401) return core::Error{fmt::format("{}{}", engine_unhealthy_marker, llama_key_refused_text)};
  const bool sick = status >= 500 && status <= 599;
  // Repaired before it is shortened, so that the cut falls between whole characters.
  const std::string text = core::to_valid_utf8(body);
  return core::Error{fmt::format("{}{} HTTP {}: {}", sick ? engine_unhealthy_marker : "", what,
                                 core::http::status_line(status), core::utf8_char_prefix(text, llama_error_body_chars))};
}

core::http::Request llama_post_request(std::uint16_t port, std::string_view path, const std::string& access_key,
                                       std::string body, std::uint64_t timeout_secs) {
  core::http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  request.headers = {{"Content-Type", "application/json"}};
  if (auto auth = llama_auth_header(access_key)) request.headers.push_back(std::move(*auth));
  request.body = std::move(body);
  // Capped at 365 days, 31,536,000 seconds, so that a huge unsigned value cannot turn negative in
  // the signed duration.
  request.total_timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 86'400 * 365));
  request.use_proxy = false;
  return request;
}

// A timeout carries no unhealthy marker, since a long answer alone does not show a sick engine;
// the other failure kinds do.
core::Error llama_unanswered_error(const core::http::Failure& failure) {
  if (failure.kind == core::http::Failure::Kind::timeout) {
    return core::Error{fmt::format("引擎请求超时: {}", failure.text)};
  }
  return core::Error{fmt::format("{} 引擎连接失败: {}", engine_unhealthy_marker, failure.text)};
}

// The key "abc" gives the header Authorization: Bearer abc.
std::optional<std::pair<std::string, std::string>> llama_auth_header(const std::string& access_key) {
  if (access_key.empty()) return std::nullopt;
  return std::pair<std::string, std::string>{"Authorization", "Bearer " + access_key};
}

// body is a reference and is first read after the wait on child_alive, so the caller must keep it
// alive across that suspension. After the stream, the outcomes are checked in order: cancellation,
// transport failure, HTTP status, missing output.
core::Task<core::Result<ChatOutcome>> stream_llama_chat(core::Runtime& runtime, std::uint16_t port,
                                                        std::string access_key, const json& body,
                                                        std::uint64_t timeout_secs, DeltaCallback on_delta,
                                                        LlamaChatHooks hooks) {
  if (hooks.child_alive) {
    const bool alive = co_await hooks.child_alive();
    if (!alive) co_return core::Error{"llama-server not ready"};
  }

  // With the replace handler, invalid UTF-8 in the body becomes U+FFFD; the default handler would
  // throw.
  auto request = llama_post_request(port, "/v1/chat/completions", access_key,
                                    body.dump(-1, ' ', false, json::error_handler_t::replace), timeout_secs);
  request.share = std::move(hooks.connections);
  request.brake = std::move(hooks.brake);

  // Shared between the handlers and this coroutine, which reads the flags, status and parser once
  // the stream has ended.
  auto stream = std::make_shared<ChatStream>(LlamaSseParser(std::move(on_delta)), std::move(hooks.take_cancelled));
  auto handlers = ChatStream::handlers(stream);
  auto outcome = co_await core::http::stream(runtime, std::move(request), std::move(handlers));

  // Checked before the outcome, so that a cancelled task is reported as cancelled even if the
  // stopped transfer also counts as a failure.
  if (stream->cancelled) co_return core::Error{std::string(task_cancelled_text)};
  if (!outcome) {
    const auto& failure = outcome.error();
    // got_head separates a server that never answered from one whose reply broke off later.
    if (!stream->got_head) co_return llama_unanswered_error(failure);
    // An error reply whose body could not be read counts as an empty body.
    if (!stream->ok_status()) co_return llama_status_error("llama-server", stream->status, "");
    // The reply began with an OK status and then broke off: the task gets the transport's text
    // without the marker, and the partial answer is not returned.
    co_return core::Error{failure.text};
  }
  if (!stream->ok_status()) co_return llama_status_error("llama-server", stream->status, stream->error_body);
  // An OK status alone is not enough: a reply that is not an event stream leaves the parser empty
  // and must not pass for an empty answer.
  if (!stream->parser.produced_output()) {
    llama_chat_logger()->warn("llama-server stream ended without output: port={}", port);
    co_return core::Error{
        "llama-server 推理无产出（content 与 reasoning 均空且无 completion token，可能响应非 SSE 或模型未生成）"};
  }
  co_return stream->parser.result();
}

}  // namespace engine
