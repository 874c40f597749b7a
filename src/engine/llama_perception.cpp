// llama-server perception: one image or audio clip with an instruction, sent
// inline in a streamed chat completion; the streamed answer text is the result.

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/llama.h"
#include "engine/llama_stream.h"

namespace engine {

using nlohmann::json;

namespace {

auto llama_perception_logger() { return core::logger("app_lib::engine::llama"); }

constexpr std::uint32_t default_perception_max_tokens = 2048;

// Only ASCII letters take part in the format words, so ASCII lowering decides
// exactly as full Unicode lowering would.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool is_one_of(std::string_view f, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), f) != words.end();
}

// Counts the bytes that do not continue a character (10xxxxxx). "é" is C3 A9: C3 counts and A9
// does not, which makes one.
std::size_t utf8_char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// The value at /choices/0/delta/content, if any.
const json* delta_content(const json& event) {
  const json* choices = core::json::member(&event, "choices");
  // The array must be known to have an element before the [0] below, because indexing a const json
  // array out of range is undefined.
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return core::json::member(core::json::member(&(*choices)[0], "delta"), "content");
}

// Folds the event stream's "data:" lines into the answer text.
class PerceptionStreamParser {
 public:
  // Pieces arrive cut at any byte, so an unfinished line waits in pending_ for its line feed. With
  // "ab\ncd" pending, "ab" is taken, start becomes 3 and "cd" stays for the next call. Text after
  // the last line feed is not parsed.
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
      // take_line gets a view into pending_, so it must not change that buffer. For the same
      // reason the consumed part is erased once, after the loop.
      take_line(std::string_view(pending_).substr(start, nl - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
  }
  const std::string& answer() const { return answer_; }

 private:
  void take_line(std::string_view raw) {
    // A line feed never sits inside a character: a whole line decodes alone.
    const std::string text = core::to_valid_utf8(raw);
    const std::string_view line = core::trim_unicode_space(text);
    // Blank lines, comments and other fields of the event stream carry no answer text.
    if (!line.starts_with("data:")) return;
    const std::string_view payload = core::trim_unicode_space(line.substr(5));
    if (payload == "[DONE]") return;
    // With exceptions turned off a malformed payload comes back as discarded, so one bad event is
    // skipped and the stream goes on.
    const json event = json::parse(payload, nullptr, false);
    if (event.is_discarded()) return;
    const json* content = delta_content(event);
    // A delta may hold null instead of text, for instance one that only names the role. Taking a
    // reference avoids copying each piece before it is appended.
    if (content && content->is_string()) answer_ += content->get_ref<const std::string&>();
  }

  std::string pending_;
  std::string answer_;
};

using PerceptionStream = LlamaStream<PerceptionStreamParser>;

}  // namespace

// Yields whether the input is audio, plus the text the body needs: a bare format name for audio, a
// MIME type for images. "audio/wav" gives "wav", "PNG" gives "image/png", and "image/webp" stays
// as it is. The longer prefixes are tested before the shorter ones, so their order matters.
core::Result<LlamaInputFormat> classify_llama_perception_format(std::string_view input_format) {
  const std::string f = ascii_lower(input_format);
  const std::string_view v = f;
  if (v.starts_with("audio/")) {
    // Repeated prefixes all go: "audio/audio/mp3" ends as "mp3".
    std::string_view rest = v;
    while (rest.starts_with("audio/")) rest.remove_prefix(6);
    return LlamaInputFormat{true, std::string(rest)};
  }
  if (v.starts_with("audio")) return LlamaInputFormat{true, f};
  if (is_one_of(v, {"flac", "wav", "mp3", "m4a"})) return LlamaInputFormat{true, f};
  if (is_one_of(v, {"jpeg", "webp", "png", "jpg", "bmp"})) return LlamaInputFormat{false, "image/" + f};
  // Must precede the looser test below, which would turn "image/png" into "image/image/png".
  if (v.starts_with("image/")) return LlamaInputFormat{false, f};
  if (v.starts_with("image")) return LlamaInputFormat{false, "image/" + f};
  return core::Error{fmt::format("不支持的感知输入格式: {}", input_format)};
}

core::Result<json> build_llama_perception_body(const PerceptionRequest& request) {
  auto format = classify_llama_perception_format(request.input_format);
  if (!format) return std::move(format).error();
  const std::string data = core::base64_encode(request.input);
  // Audio is sent as plain base64 with its format beside it, whereas an image becomes a data URL
  // that carries its MIME type inside.
  json media = format->audio
                   ? json{{"type", "input_audio"}, {"input_audio", {{"data", data}, {"format", format->text}}}}
                   : json{{"type", "image_url"}, {"image_url", {{"url", fmt::format("data:{};base64,{}", format->text, data)}}}};
  if (!request.prompt) return core::Error{"感知任务缺少 prompt 指令"};

  json messages = json::array();
  if (request.system) messages.push_back(json{{"role", "system"}, {"content", *request.system}});
  json text_part = {{"type", "text"}, {"text", *request.prompt}};
  messages.push_back(json{{"role", "user"}, {"content", json::array({std::move(media), std::move(text_part)})}});
  // stream has to stay true: PerceptionStreamParser reads the answer from "data:" lines and would
  // find nothing in a single JSON reply.
  return json{{"max_tokens", request.max_tokens.value_or(default_perception_max_tokens)},
              {"messages", std::move(messages)},
              {"model", request.model},
              {"stream", true},
              {"temperature", request.temperature.value_or(0.0)}};
}

// Takes the text between the tags, so "language English<asr_text> hi </asr_text>" gives "hi".
// Without an opening tag the whole answer is returned trimmed. Without a closing tag, as in an
// answer cut short, everything after the opening one is kept.
std::string extract_asr_text(std::string_view answer) {
  constexpr std::string_view open = "<asr_text>";
  constexpr std::string_view close = "</asr_text>";
  const auto at = answer.find(open);
  if (at == std::string_view::npos) return std::string(core::trim_unicode_space(answer));
  std::string_view inner = core::trim_unicode_space(answer.substr(at + open.size()));
  if (const auto end = inner.find(close); end != std::string_view::npos) {
    inner = core::trim_unicode_space(inner.substr(0, end));
  }
  return std::string(inner);
}

core::Task<core::Result<std::string>> stream_llama_perception(core::Runtime& runtime, std::uint16_t port,
                                                              std::string access_key, PerceptionRequest request,
                                                              LlamaChatHooks hooks) {
  // An unset hook skips the check and the request goes straight out.
  if (hooks.child_alive) {
    const bool alive = co_await hooks.child_alive();
    if (!alive) co_return core::Error{"llama-server not ready"};
  }
  auto body = build_llama_perception_body(request);
  if (!body) co_return std::move(body).error();
  // The media now lives in the body; the request's copy can go.
  request.input = {};
  // Assigning an empty value can leave the old buffer allocated, and the media may be large while
  // the transfer lasts.
  request.input.shrink_to_fit();

  // dump throws on invalid UTF-8 by default; the replace handler writes U+FFFD instead, so a
  // damaged prompt still produces a body.
  auto http_request = llama_post_request(port, "/v1/chat/completions", access_key,
                                         body->dump(-1, ' ', false, json::error_handler_t::replace), request.timeout_secs);
  *body = json();

  // A request without an inference_id gets an empty function, which LlamaStream reads as nothing
  // to poll.
  auto cancel_check = request.inference_id ? std::move(hooks.take_cancelled) : std::function<bool()>{};
  auto stream = std::make_shared<PerceptionStream>(PerceptionStreamParser{}, std::move(cancel_check));
  auto handlers = PerceptionStream::handlers(stream);
  auto outcome = co_await core::http::stream(runtime, std::move(http_request), std::move(handlers));

  // Comes before the transfer's outcome is looked at: on_body stops a cancelled transfer by
  // returning false, and that stop may itself show up as a failure.
  if (stream->cancelled) co_return core::Error{std::string(task_cancelled_text)};
  std::optional<std::string> stream_failure;
  if (!outcome) {
    const auto& failure = outcome.error();
    // The order sorts the failures. No reply head means the server never answered; a head outside
    // 2xx is reported by its status; only a break after a good head goes on to the partial answer
    // below.
    if (!stream->got_head) co_return llama_unanswered_error(failure);
    if (!stream->ok_status()) co_return llama_status_error("llama-server 感知请求", stream->status, "");
    // A failing item is checked for a cancellation mark like a data item.
    if (stream->take_cancelled && stream->take_cancelled()) co_return core::Error{std::string(task_cancelled_text)};
    stream_failure = failure.text;
  }
  // Reached with a bad status when the transfer itself completed, so the collected error text can
  // be included.
  if (!stream->ok_status()) co_return llama_status_error("llama-server 感知请求", stream->status, stream->error_body);

  const std::string& answer = stream->parser.answer();
  if (stream_failure) {
    // A broken stream is an error only when nothing was produced. Otherwise the text so far is
    // logged as partial and returned like a full answer.
    if (answer.empty()) co_return core::Error{fmt::format("llama-server 感知流中断且无产出: {}", *stream_failure)};
    llama_perception_logger()->warn("llama-server 感知流中断（{}），交付已生成部分内容（{} 字）", *stream_failure,
                                    utf8_char_count(answer));
  }
  co_return extract_asr_text(answer);
}

}  // namespace engine
