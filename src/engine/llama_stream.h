#pragma once

// What a streamed llama-server request collects while its transfer runs: the
// status, an error reply's first bytes, the cancellation, and the parsed
// stream. Shared by the chat and the perception requests; the request itself
// and the errors of a failed transfer also by the embeddings request.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/http.h"
#include "core/result.h"

namespace engine {

// An error reply's text is cut to this many characters; they never take more
// than four times as many bytes, invalid bytes included.
inline constexpr std::size_t llama_error_body_chars = 300;
inline constexpr std::size_t llama_error_body_bytes = 4 * llama_error_body_chars;

template <class Parser>
struct LlamaStream {
  LlamaStream(Parser p, std::function<bool()> cancel_check)
      : parser(std::move(p)), take_cancelled(std::move(cancel_check)) {}

  Parser parser;
  std::function<bool()> take_cancelled;
  long status = 0;
  bool got_head = false;
  bool cancelled = false;
  std::string error_body;

  bool ok_status() const { return status >= 200 && status <= 299; }

  // The transfer's handlers, feeding this stream (which they keep alive).
  static core::http::StreamHandlers handlers(std::shared_ptr<LlamaStream> stream) {
    core::http::StreamHandlers handlers;
    handlers.on_head = [stream](const core::http::Response& head) {
      stream->status = head.status;
      stream->got_head = true;
      return true;
    };
    handlers.on_body = [stream](std::string_view piece) { return stream->on_body(piece); };
    return handlers;
  }

  bool on_body(std::string_view piece) {
    if (!ok_status()) {
      error_body.append(piece.substr(0, llama_error_body_bytes - std::min(llama_error_body_bytes, error_body.size())));
      return true;
    }
    if (take_cancelled && take_cancelled()) {
      cancelled = true;
      return false;
    }
    parser.feed(piece);
    return true;
  }
};

// The error of a reply outside 2xx, "{what} HTTP {status}: {body}": a refused
// key and a 5xx mark the engine unhealthy (a restart hands out a new key).
core::Error llama_status_error(std::string_view what, long status, std::string_view body);

// A JSON POST to the engine on the port at path ("/v1/chat/completions"):
// never through a proxy, within timeout_secs (a year at most).
core::http::Request llama_post_request(std::uint16_t port, std::string_view path, const std::string& access_key,
                                       std::string body, std::uint64_t timeout_secs);

// The error of a transfer that ended before any reply head: a timeout is the
// request's own; anything else means the engine is not reachable, so unhealthy.
core::Error llama_unanswered_error(const core::http::Failure& failure);

}  // namespace engine
