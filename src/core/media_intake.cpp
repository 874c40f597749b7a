/*
 * Streams a media URL through core::http under a byte cap and a body timer. Both public fetches go
 * through run_intake, which checks the URL, builds the request and shares one IntakeState with the
 * head and body handlers. The head decides whether the body is wanted and starts the timer; each
 * body piece is then checked and passed to the writer. A handler that refuses stores its failure
 * in the state and returns false, and run_intake reads it after the stream has ended.
 */
#include "core/media_intake.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/http.h"

namespace core::media {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t body_rate_bytes_per_sec = 1'572'864;  // 1.5 MiB
constexpr long media_max_redirects = 10;

// What the transfer's handlers see; read once the transfer has ended.
struct IntakeState {
  std::uint64_t max_bytes = 0;
  PieceWriter write;
  long status = 0;
  // Stays empty when the head gives no length; the cap is then enforced on received bytes alone.
  std::optional<std::uint64_t> announced;
  std::optional<Clock::time_point> body_deadline;
  std::chrono::seconds body_timer{0};
  std::uint64_t received = 0;
  std::optional<IntakeFailure> failure;  // set by a handler that stopped the transfer

  bool on_head(const http::Response& head) {
    status = head.status;
    // Error statuses end the transfer here, so the body of an error page never reaches the writer.
    if (status >= 400 && status <= 599) {
      const auto reason = http::reason_phrase(status);
      failure = IntakeFailure{IntakeFailure::Kind::fetch,
                              reason.empty() ? fmt::format("HTTP status {}", status)
                                             : fmt::format("HTTP status {} {}", status, reason),
                              0};
      return false;
    }
    announced = http::content_length(head.headers);
    // A length equal to the cap is accepted.
    if (announced && *announced > max_bytes) {
      failure = IntakeFailure{IntakeFailure::Kind::too_large, {}, *announced};
      return false;
    }
    body_timer = media_body_timer(announced);
    body_deadline = Clock::now() + body_timer;
    return true;
  }

  bool on_body(std::string_view piece) {
    // Checked before writing, so the writer never gets more than max_bytes in total. With a cap of
    // 100 and 90 received, a piece of 20 is refused whole and reported as 110.
    if (received + piece.size() > max_bytes) {
      failure = IntakeFailure{IntakeFailure::Kind::too_large, {}, received + piece.size()};
      return false;
    }
    if (body_deadline && Clock::now() > *body_deadline) {
      failure = IntakeFailure{IntakeFailure::Kind::fetch, media_timeout_text(body_timer, announced.value_or(0)), 0};
      return false;
    }
    if (auto written = write(piece); !written) {
      failure = IntakeFailure{IntakeFailure::Kind::fetch, written.error().text, 0};
      return false;
    }
    // Counted only after the writer succeeded, so the total returned is what was really written.
    received += piece.size();
    return true;
  }
};

http::Request media_request(std::string url, const IntakeLimits& limits) {
  http::Request request;
  request.url = std::move(url);
  request.total_timeout = limits.request_timeout;
  request.follow_redirects = true;
  request.max_redirects = media_max_redirects;
  // Media as stored: the cap counts the bytes the engine gets.
  request.decode_content = false;
  request.receive_buffer_bytes = 256 * 1024;
  request.ca_file = limits.ca_file;
  request.use_proxy = true;  // object storage is reached as the platform is
  request.public_only = http::PublicOnly{limits.platform_origin};
  request.abandon_when = limits.abandon_when;
  return request;
}

Task<IntakeResult<std::uint64_t>> run_intake(Runtime& runtime, std::string url, IntakeLimits limits,
                                             PieceWriter write,
                                             std::function<void(std::uint64_t)> on_announced) {
  if (!is_fetchable_media_url(url)) {
    co_return IntakeFailure{IntakeFailure::Kind::fetch, "only http and https media URLs are fetched", 0};
  }
  // Shared by the handlers and this coroutine, so it lives as long as whichever holds it last.
  auto state = std::make_shared<IntakeState>();
  state->max_bytes = limits.max_bytes;
  state->write = std::move(write);

  http::StreamHandlers handlers;
  handlers.on_head = [state, on_announced = std::move(on_announced)](const http::Response& head) {
    if (!state->on_head(head)) return false;
    // Reached only for a length within the cap, since on_head has refused larger ones.
    if (state->announced && on_announced) on_announced(*state->announced);
    return true;
  };
  handlers.on_body = [state](std::string_view piece) { return state->on_body(piece); };
  auto outcome = co_await http::stream(runtime, media_request(std::move(url), limits), std::move(handlers));

  // The handler's own cause comes before the transfer's outcome; otherwise a too_large refusal
  // would be returned as a plain fetch failure.
  if (state->failure) co_return *state->failure;
  if (!outcome) co_return IntakeFailure{IntakeFailure::Kind::fetch, outcome.error().text, 0};
  co_return state->received;
}

}  // namespace

bool is_fetchable_media_url(std::string_view url) {
  const auto parts = http::parse_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

std::chrono::seconds media_body_timer(std::optional<std::uint64_t> announced) {
  if (!announced || *announced == 0) return 600s;
  // Integer division rounds down, and 120 s is the floor: 300 MiB gives 200 s, while 100 MiB would
  // give 66 s and so gets 120 s. The floor applies up to about 180 MiB.
  return std::chrono::seconds(std::max<std::uint64_t>(120, *announced / body_rate_bytes_per_sec));
}

std::string media_timeout_text(std::chrono::seconds timer, std::uint64_t announced) {
  return fmt::format("媒体下载超时（{}s，{} 字节）", timer.count(), announced);
}

Task<IntakeResult<std::vector<std::uint8_t>>> fetch_media(Runtime& runtime, std::string url, IntakeLimits limits) {
  auto body = std::make_shared<std::vector<std::uint8_t>>();
  // Copied out because limits is moved into run_intake below.
  const std::uint64_t cap = limits.max_bytes;
  PieceWriter write = [body](std::string_view piece) -> core::Result<void> {
    body->insert(body->end(), piece.begin(), piece.end());
    return core::ok();
  };
  auto reserve = [body, cap](std::uint64_t announced) { body->reserve(std::min(announced, cap)); };
  auto fetched = co_await run_intake(runtime, std::move(url), std::move(limits), std::move(write), std::move(reserve));
  if (!fetched) co_return std::move(fetched).error();
  // The transfer has ended and the handlers append no more, so the bytes can be moved out instead
  // of copied.
  co_return std::move(*body);
}

Task<IntakeResult<std::uint64_t>> fetch_media_to(Runtime& runtime, std::string url, IntakeLimits limits,
                                                PieceWriter write) {
  // An empty function, which run_intake tests for and skips.
  std::function<void(std::uint64_t)> no_reserve;
  co_return co_await run_intake(runtime, std::move(url), std::move(limits), std::move(write), std::move(no_reserve));
}

}  // namespace core::media
