#pragma once

// A log line that a peer can make the client repeat (a refused handshake, a
// failed accept) is written once per interval, with the count held back
// since, so a flood of them cannot push the owner's history out of the log.
//
//   if (auto held = refusals.pass()) log->warn("… refused{}", held_back_text(*held));

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace shell {

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatedLine(Clock::duration interval = std::chrono::seconds(60)) : interval_(interval) {}

  // The number of occurrences held back before this one when it is to be
  // written; nothing when it is to be held back.
  std::optional<std::uint64_t> pass(Clock::time_point now = Clock::now()) {
    if (written_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    const std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool written_ = false;
  std::uint64_t held_ = 0;
};

// "" for none, else " (N more since the last one logged)".
inline std::string held_back_text(std::uint64_t held) {
  return held == 0 ? std::string() : " (" + std::to_string(held) + " more since the last one logged)";
}

}  // namespace shell
