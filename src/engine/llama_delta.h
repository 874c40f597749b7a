#pragma once

// The fast road through llama-server's event stream: most events are a
// delta of one token, read here without a JSON document.

#include <optional>
#include <string>
#include <string_view>

namespace engine {

// The text pieces of the usual event of a stream: one choice whose delta
// carries content or reasoning_content and no finish reason.
struct DeltaPieces {
  std::optional<std::string> content;    // the value when it is a string
  std::optional<std::string> reasoning;
};

// Reads an event payload of the usual delta shape without building a JSON
// document. Nothing for any other payload: a finish reason, a duplicate or
// escaped key, a fraction or exponent, deep nesting, a piece that is not
// valid UTF-8, or input the JSON library would refuse; the caller then
// parses it with the library, which gives the same pieces for every payload
// read here. Invalid bytes elsewhere (in a key or a value it skips) change
// nothing it reads, so the payload need not be checked or repaired first:
// read here, it gives what the library reads after the repair.
std::optional<DeltaPieces> scan_delta_event(std::string_view payload);

}  // namespace engine
