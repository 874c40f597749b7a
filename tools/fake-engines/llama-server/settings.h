#pragma once

#include <chrono>
#include <string>

#include "common/knobs.h"

namespace fake_llama {

// What a test can change about the fake's behaviour; README.md lists the knobs.
struct Behaviour {
  std::chrono::milliseconds ready_delay{300};  // /health answers 503 "loading" this long after start
  bool never_ready = false;
  int tokens = 16;                           // answer tokens (content deltas)
  std::chrono::milliseconds token_delay{20};
  bool reasoning = false;                    // reasoning_content deltas before the answer
  int reasoning_tokens = 3;
  bool split_utf8 = false;                   // cut events inside a multi-byte character
  bool crlf = false;                         // SSE lines end in CR LF
  int chat_status = 0;                       // 400–599: chat answers this error instead
  std::string error_message;                 // message of that error; a stock one when empty
  int drop_after = -1;                       // cut the stream after this many events (>= 0)
  bool hang = false;                         // chat requests are read and never answered
  bool done_only = false;                    // the stream is just "data: [DONE]"
  int embedding_dim = 16;                    // numbers per /embedding row
};

Behaviour read_behaviour(const fake::KnobSource& source);

}  // namespace fake_llama
