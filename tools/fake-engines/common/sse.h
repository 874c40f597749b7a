#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http.h"
#include "stop.h"

namespace fake {

// Pause between the two halves of a cut event: long enough that the reader receives
// them as separate reads.
inline constexpr std::chrono::milliseconds split_pause{25};

// Byte index just past the lead byte of the first multi-byte UTF-8 character, or npos.
std::size_t utf8_split_point(std::string_view bytes);

// Server-sent events on a chunked body: one chunk per event, or two when the event is
// cut inside a multi-byte character.
class SseWriter {
 public:
  SseWriter(ChunkedResponse& body, bool crlf, const StopFlag& stop)
      : body_(body), line_end_(crlf ? "\r\n" : "\n"), stop_(stop) {}

  // Sends "data: <payload>" and a blank line; false once the connection is gone.
  bool event(std::string_view payload, bool split_utf8 = false);

 private:
  ChunkedResponse& body_;
  std::string_view line_end_;
  const StopFlag& stop_;
};

}  // namespace fake
