#pragma once

// Task media fetched from the URL a task names: http and https only (also on
// redirects, at most 10), from public addresses only (core/net_address.h)
// but for the platform's own origin, under a byte cap that refuses the body as soon as
// it passes it (at once when the announced length already does), streamed
// piece by piece into memory or a writer, never read whole first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace core::media {

struct IntakeLimits {
  std::uint64_t max_bytes = 0;                          // a body longer than this is refused
  std::chrono::milliseconds request_timeout{120'000};  // connect to last byte
  std::string ca_file;                                  // extra trusted CA besides the system roots
  // The platform's own origin, whose media may live on any address (the
  // simulator's on loopback); every other URL must lead to public addresses.
  std::string platform_origin;
  // The fetch ends (as a fetch failure) once any of them reads true.
  std::vector<std::shared_ptr<const std::atomic<bool>>> abandon_when;
};

struct IntakeFailure {
  enum class Kind { fetch, too_large };
  Kind kind = Kind::fetch;
  // fetch: the cause, for the caller's "…失败: {}" (no URL in it: media URLs
  // carry signatures).
  std::string text;
  // too_large: the announced length, else the bytes received when it was refused.
  std::uint64_t bytes = 0;
};

template <class T>
using IntakeResult = core::Result<T, IntakeFailure>;

// Takes one piece of the body; an error stops the fetch with its text.
using PieceWriter = std::function<core::Result<void>(std::string_view piece)>;

// The body in memory, reserved once from the announced length (within the cap).
Task<IntakeResult<std::vector<std::uint8_t>>> fetch_media(Runtime& runtime, std::string url, IntakeLimits limits);

// The body handed to `write` piece by piece; the number of bytes written.
Task<IntakeResult<std::uint64_t>> fetch_media_to(Runtime& runtime, std::string url, IntakeLimits limits,
                                                PieceWriter write);

// The body timer of a download: max(120, ⌊L ÷ 1.5 MiB⌋) s for an announced
// length L > 0, else 600 s.
std::chrono::seconds media_body_timer(std::optional<std::uint64_t> announced);

// The text of a body that outlasted its timer.
std::string media_timeout_text(std::chrono::seconds timer, std::uint64_t announced);

// True for an absolute http or https URL with a host.
bool is_fetchable_media_url(std::string_view url);

}  // namespace core::media
