/*
 * Frames payloads as server-sent events and writes each as one chunk, or as two with a pause
 * between.
 */
#include "sse.h"

namespace fake {

std::size_t utf8_split_point(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Lead bytes start with bits 11, continuation bytes with 10: "aé" (61 C3 A9) gives 2.
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) == 0xC0) return i + 1;
  }
  return std::string_view::npos;
}

bool SseWriter::event(std::string_view payload, bool split_utf8) {
  std::string framed = "data: ";
  framed += payload;
  framed += line_end_;
  framed += line_end_;
  const std::size_t cut = split_utf8 ? utf8_split_point(framed) : std::string::npos;
  if (cut == std::string::npos) return body_.write(framed);
  const std::string_view all{framed};
  if (!body_.write(all.substr(0, cut))) return false;
  if (stop_.wait_for(split_pause)) return false;
  return body_.write(all.substr(cut));
}

}  // namespace fake
