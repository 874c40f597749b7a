/*
 * Sends one small request to a loaded engine and turns the outcome into a SelfProbeResult.
 * run_self_probe races the probe that kind_engines gives for the instance's kind against a timer,
 * and the verdict is logged, stored in app state and in the instance, then emitted. Probes hand
 * failures back as core::Error, which run_self_probe logs and reduces to a failing result. Chat
 * and OCR talk HTTP to the engine's loopback port, while the other probes go through the
 * instance's capability objects. Chat alone streams, with ChatProbeCounter turning the arriving
 * bytes into a first-token time and a speed.
 */
#include "engine/selftest.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/kind_engines.h"
#include "engine/probe_media.h"
#include "engine/registry.h"
#include "state/app.h"

namespace engine {

using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

auto selftest_logger() { return core::logger("app_lib::inference::selftest"); }

// Chat and OCR limits are durations for the HTTP request; the _secs values are plain numbers for
// the timeout_secs field of capability requests. All of them apply inside the overall limit that
// run_self_probe sets.
constexpr auto chat_probe_timeout = 10s;
constexpr auto decision_probe_timeout_secs = 10;
constexpr auto speech_probe_timeout_secs = 10;
constexpr auto image_probe_timeout_secs = 300;

// Truncates, so 1.9 ms becomes 1. A negative duration would wrap to a huge number, so the earlier
// instant must be the one subtracted.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Failure is whatever SelfProbeResult holds by default, so changing those defaults changes what a
// timed-out or failed probe reports.
state::SelfProbeResult failing_result() { return {}; }

// A delta whose content (or else reasoning) is a string, the empty one included.
bool is_token_event(const json& event) {
  using core::json::member;
  const json* choices = member(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return false;
  const json* delta = member((*choices)[0], "delta");
  if (!delta || !delta->is_object()) return false;
  const json* content = member(*delta, "content");
  // A null or absent content is not a string and falls through to reasoning_content, so a model
  // that streams its reasoning first still counts from its first reasoning piece.
  if (content && content->is_string()) return true;
  const json* reasoning = member(*delta, "reasoning_content");
  return reasoning && reasoning->is_string();
}

// ---- chat probe -------------------------------------------------------------------

json chat_probe_body() {
  // Streaming is required here: the counter only understands "data:" lines. The token cap keeps
  // the answer short, and it also bounds how many intervals the speed is averaged over.
  return json{{"max_tokens", 16},
              {"messages", json::array({json{{"content", "将下面的词翻译成英语：猫"}, {"role", "user"}}})},
              {"stream", true},
              {"temperature", 0.0}};
}

// What the transfer's handlers fill in; read once the transfer has ended.
struct ChatProbeStream {
  // Stays 0 until a response head arrives, which is how chat_probe tells a missing response from
  // an HTTP error.
  long status = 0;
  // Set only together with a 2xx status, so it may be dereferenced only after ok_status() has been
  // checked.
  std::optional<ChatProbeCounter::Clock::time_point> head;
  ChatProbeCounter counter;

  bool ok_status() const { return status >= 200 && status <= 299; }
};

std::string status_line(long status) { return fmt::format("{} {}", status, core::http::reason_phrase(status)); }

core::Task<core::Result<state::SelfProbeResult>> chat_probe(state::App& app, std::uint16_t port,
                                                             std::string access_key) {
  core::http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  request.headers = {{"Content-Type", "application/json"}};
  if (!access_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + access_key);
  request.body = chat_probe_body().dump();
  request.total_timeout = chat_probe_timeout;
  request.use_proxy = false;  // the engine is on loopback

  // Shared by both handlers and this coroutine, so the state lives as long as any of them does.
  auto stream = std::make_shared<ChatProbeStream>();
  core::http::StreamHandlers handlers;
  handlers.on_head = [stream](const core::http::Response& head) {
    stream->status = head.status;
    if (stream->ok_status()) stream->head = ChatProbeCounter::Clock::now();
    return true;  // an error body is read to its end and dropped
  };
  // The instant is taken once per piece, so all lines completed by the same piece count as
  // arriving together. Bodies of error responses never reach the counter.
  handlers.on_body = [stream](std::string_view piece) {
    if (stream->ok_status()) stream->counter.feed(piece, ChatProbeCounter::Clock::now());
    return true;
  };
  auto outcome = co_await core::http::stream(app.runtime(), std::move(request), std::move(handlers));
  const auto end = ChatProbeCounter::Clock::now();

  // The status is judged before the transfer outcome: an error status wins over a later transport
  // failure. A 2xx stream that breaks off or runs into the timeout is an error even if tokens were
  // already counted.
  if (stream->status == 0) {
    co_return core::Error{fmt::format("request: {}", outcome ? std::string("no response") : outcome.error().text)};
  }
  if (stream->status == 401) co_return core::Error{"llama-server 拒绝了本机的访问密钥（HTTP 401 Unauthorized）"};
  if (!stream->ok_status()) co_return core::Error{fmt::format("llama-server HTTP {}", status_line(stream->status))};
  if (!outcome) co_return core::Error{fmt::format("stream: {}", outcome.error().text)};
  co_return stream->counter.finish(*stream->head, end);
}

// ---- probes through capabilities ----------------------------------------------------

core::Task<core::Result<state::SelfProbeResult>> decision_probe(std::shared_ptr<DecisionEngine> decision) {
  const auto start = std::chrono::steady_clock::now();
  DecisionRequest request;
  request.state = json{{"probe", 1}};
  request.questions.emplace("probe", DecisionQuestionSpec{"noul", json("Is the probe state healthy?"), {}});
  request.timeout_secs = decision_probe_timeout_secs;
  auto outcome = co_await decide(std::move(decision), std::move(request));
  if (!outcome) co_return core::Error{"decide: " + outcome.error().text};

  json answers;
  try {
    answers = json::parse(outcome->content);
  } catch (const json::exception& e) {
    co_return core::Error{fmt::format("answers not json: {}", e.what())};
  }
  const json pointer_target = answers.value(json::json_pointer("/probe/noul"), json());
  if (!pointer_target.is_number()) co_return core::Error{"answers missing probe.noul"};
  const double noul = pointer_target.get<double>();
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too.
  // The bounds 0 and 1 themselves pass.
  if (!(noul >= 0.0 && noul <= 1.0)) co_return core::Error{fmt::format("noul out of range: {}", noul)};
  // Nothing is streamed here, so the first-token field carries the whole round trip and the speed
  // stays 0. The synthesis, speech recognition and OCR probes do the same.
  co_return state::SelfProbeResult{true, whole_ms(std::chrono::steady_clock::now() - start), 0.0};
}

// With need_bytes an empty output fails the probe; without it a call that returns no error is
// enough.
core::Task<core::Result<state::SelfProbeResult>> synthesis_probe(std::shared_ptr<SynthesisEngine> synthesis,
                                                                  SynthesisRequest request, bool need_bytes) {
  const auto start = std::chrono::steady_clock::now();
  auto output = co_await synthesize(std::move(synthesis), std::move(request));
  if (!output) co_return std::move(output).error();
  if (need_bytes && output->bytes.empty()) co_return core::Error{"sd 探测产物为空"};
  co_return state::SelfProbeResult{true, whole_ms(std::chrono::steady_clock::now() - start), 0.0};
}

SynthesisRequest speech_probe_request(const EngineInstance& instance) {
  SynthesisRequest request;
  request.model = instance.model_name;
  request.text = "你好";
  request.timeout_secs = speech_probe_timeout_secs;
  return request;
}

// The options replace the size and step count of the model's own recipe, which keeps the run small
// while the rest of the recipe is still exercised.
SynthesisRequest image_probe_request(const EngineInstance& instance) {
  SynthesisRequest request;
  request.model = instance.model_name;
  request.text = "一只戴眼镜的橘猫在看书，手绘插画风格";
  request.options = std::map<std::string, std::string>{{"width", "256"}, {"height", "256"}, {"steps", "4"}};
  request.timeout_secs = image_probe_timeout_secs;
  return request;
}

// ---- speech recognition and OCR ----------------------------------------------------

constexpr auto speech_recognition_probe_timeout_secs = 170;
constexpr auto ocr_probe_timeout = 10s;
constexpr std::size_t ocr_probe_quoted_chars = 100;

core::Task<core::Result<state::SelfProbeResult>> speech_recognition_probe(std::shared_ptr<PerceptionEngine> perception,
                                                                           std::string model) {
  const auto start = std::chrono::steady_clock::now();
  PerceptionRequest request;
  request.model = std::move(model);
  const auto& wav = probe_wav();
  request.input.assign(wav.begin(), wav.end());
  request.input_format = "wav";
  request.timeout_secs = speech_recognition_probe_timeout_secs;
  auto text = co_await perceive(std::move(perception), std::move(request));
  if (!text) co_return std::move(text).error();
  if (text->empty()) co_return core::Error{"crispasr 探测输出为空"};
  std::string parse_error;
  try {
    // Parsed only to prove that the output is JSON; the value is dropped and the recognised words
    // are not compared with anything.
    const json parsed = json::parse(*text);
  } catch (const json::exception& e) {
    parse_error = e.what();
  }
  if (!parse_error.empty()) co_return core::Error{fmt::format("crispasr 探测输出非 JSON: {}", parse_error)};
  co_return state::SelfProbeResult{true, whole_ms(std::chrono::steady_clock::now() - start), 0.0};
}

core::Task<core::Result<state::SelfProbeResult>> ocr_probe(state::App& app, std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  core::http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/ocr", port);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"image_b64", core::base64_encode(probe_png())}}.dump();
  request.total_timeout = ocr_probe_timeout;
  request.use_proxy = false;  // the engine is on loopback
  auto reply = co_await core::http::send(app.runtime(), std::move(request));
  if (!reply) co_return core::Error{fmt::format("request: {}", reply.error().text)};
  if (reply->status < 200 || reply->status > 299) {
    co_return core::Error{fmt::format("rapidocr HTTP {}", status_line(reply->status))};
  }
  const std::string body = core::to_valid_utf8(reply->body);
  // A loose shape check: either word anywhere in the body is enough, so {"result":[]} passes
  // although no text was recognised.
  if (body.find("text") == std::string::npos && body.find("result") == std::string::npos) {
    co_return core::Error{
        fmt::format("rapidocr 响应形状异常: {}", core::utf8_char_prefix(body, ocr_probe_quoted_chars))};
  }
  co_return state::SelfProbeResult{true, whole_ms(std::chrono::steady_clock::now() - start), 0.0};
}

// ---- the time limit -----------------------------------------------------------------

core::Task<void> wait_for(std::chrono::steady_clock::duration d) {
  // The timer lives in this frame, so cancelling the coroutine when the probe wins the race also
  // ends the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// ---- ChatProbeCounter ---------------------------------------------------------------

void ChatProbeCounter::feed(std::string_view bytes, Clock::time_point now) {
  // A piece may end in the middle of a line, so bytes are collected first. Fed "data: {" and then
  // "}\n", the first call finds no line and the second one completes it.
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    // The line is a view into pending_, which therefore must not change until the loop is done;
    // the consumed lines are erased in one go afterwards.
    take_line(std::string_view(pending_).substr(start, nl - start), now);
    start = nl + 1;
  }
  pending_.erase(0, start);
}

void ChatProbeCounter::take_line(std::string_view raw, Clock::time_point now) {
  // The cleaned copy must outlive line and payload, which are views into it. Trimming also removes
  // the carriage return of a CRLF line end.
  const std::string text = core::to_valid_utf8(raw);
  const std::string_view line = core::trim_unicode_space(text);
  if (line.size() < 5 || !line.starts_with("data:")) return;
  const std::string_view payload = core::trim_unicode_space(line.substr(5));
  if (payload == "[DONE]") return;
  // Parsing without exceptions: a broken line gives a discarded value and is skipped, and the
  // stream goes on.
  const json event = json::parse(payload, nullptr, false);
  if (event.is_discarded() || !is_token_event(event)) return;
  // first_ and last_ are both set exactly when tokens_ is above 0; finish dereferences them on
  // that ground.
  if (!first_) first_ = now;
  last_ = now;
  ++tokens_;
}

state::SelfProbeResult ChatProbeCounter::finish(Clock::time_point head, Clock::time_point end) const {
  if (tokens_ == 0) return {false, whole_ms(end - head), 0.0};
  double speed = 0.0;
  if (tokens_ >= 2) {
    const double span = std::chrono::duration<double>(*last_ - *first_).count();
    // The first token only starts the clock, so n tokens span n - 1 intervals: 11 tokens over 0.5
    // s give 10 / 0.5 = 20 per second. The floor of 1 ms avoids dividing by zero when all tokens
    // came in one piece; a single token leaves the speed at 0.
    speed = static_cast<double>(tokens_ - 1) / std::max(span, 0.001);
  }
  return {true, whole_ms(*first_ - head), speed};
}

// ---- probes -------------------------------------------------------------------------

core::Task<core::Result<state::SelfProbeResult>> llama_self_probe(state::App& app, InstancePtr instance) {
  // An instance with a decision capability is probed through that alone; the chat endpoint is not
  // tried as well.
  if (instance->decision) co_return co_await decision_probe(instance->decision);
  // Named: g++ 12 destroys a non-trivial temporary inside co_await twice.
  std::string key = instance->process->access_key();
  co_return co_await chat_probe(app, instance->port, std::move(key));
}

core::Task<core::Result<state::SelfProbeResult>> audiocpp_self_probe(state::App&, InstancePtr instance) {
  if (!instance->synthesis) co_return core::Error{"实例无合成能力"};
  co_return co_await synthesis_probe(instance->synthesis, speech_probe_request(*instance), false);
}

core::Task<core::Result<state::SelfProbeResult>> sd_self_probe(state::App&, InstancePtr instance) {
  if (!instance->synthesis) co_return core::Error{"实例无合成能力"};
  co_return co_await synthesis_probe(instance->synthesis, image_probe_request(*instance), true);
}

core::Task<core::Result<state::SelfProbeResult>> crispasr_self_probe(state::App&, InstancePtr instance) {
  if (!instance->perception) co_return core::Error{"实例无感知能力"};
  std::string model = instance->model_name;
  co_return co_await speech_recognition_probe(instance->perception, std::move(model));
}

core::Task<core::Result<state::SelfProbeResult>> rapidocr_self_probe(state::App& app, InstancePtr instance) {
  co_return co_await ocr_probe(app, instance->port);
}

core::Task<core::Result<state::SelfProbeResult>> self_probe_engine(state::App& app, InstancePtr instance) {
  const SelfProbe probe = kind_engines(instance->kind).probe;
  auto probing = probe(app, std::move(instance));
  co_return co_await std::move(probing);
}

core::Task<void> run_self_probe(state::App& app, InstancePtr instance) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = self_probe_time_limit(instance->kind);
  const auto type = engine_type_code(instance->kind);

  // Takes a copy of the instance pointer, since the original is still needed for logging and
  // storing after the race.
  auto probe = self_probe_engine(app, instance);
  auto deadline = wait_for(limit);
  auto race = std::move(probe) || std::move(deadline);
  // The operator cancels the loser and resumes here once both have ended. It waits for the first
  // success, so a probe that throws instead of returning an error does not end the race and shows
  // up as a timeout.
  auto outcome = co_await std::move(race);

  // Starts out as failing; only a probe that returned a result within the limit replaces it, and
  // that result may itself have ok false.
  state::SelfProbeResult result = failing_result();
  if (outcome.index() == 1) {
    selftest_logger()->warn("self probe timed out ({}s): engine={} model={}", limit.count(), type, instance->model_name);
  } else if (auto& probed = std::get<0>(outcome); !probed) {
    selftest_logger()->warn("self probe failed: engine={} model={}: {}", type, instance->model_name, probed.error().text);
  } else {
    result = *probed;
  }
  selftest_logger()->info("self probe done in {}ms: engine={} ok={} firstTokenMs={} tokPerSec={:.1f}",
                 whole_ms(std::chrono::steady_clock::now() - start), type, result.ok, result.firstTokenMs,
                 result.tokPerSec);

  // App state, flag and checks are all written before the event goes out, so whoever reacts to it
  // finds this run's result.
  app.state().self_probe_result.set(result);
  instance->self_probe_failed.store(!result.ok);
  instance->checks.with([&](ModelChecks& c) { c.self_probe = result; });
  app.emit("self-probe-finished", self_probe_payload(instance->model_name, result));
}

}  // namespace engine
