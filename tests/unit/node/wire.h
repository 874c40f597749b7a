#pragma once

// Stands in for the connection in tests of the node messages: a queue put
// into ws_sender, and what reached it, in order.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "ws/outbound_queue.h"

namespace testing_support {

class Wire {
 public:
  explicit Wire(TestApp& t) : t_(t), channel_(ws::make_outbound_queue(t.runtime().executor())) {
    t_.state().ws_sender.set(std::move(channel_.sender));
  }

  // Every text sent so far, in order. Disconnects the wire.
  std::vector<std::string> take() {
    t_.state().ws_sender.set(nullptr);
    return t_.run(drain(channel_.receiver));
  }
  // Hands the queue storage to reuse, as the writer does after a batch.
  void recycle(std::vector<std::string> texts) { channel_.receiver.recycle(texts); }
  // The same, parsed keeping the order of the text.
  std::vector<nlohmann::ordered_json> take_parsed() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& text : take()) out.push_back(nlohmann::ordered_json::parse(text));
    return out;
  }

 private:
  static core::Task<std::vector<std::string>> drain(ws::OutboundReceiver& receiver) {
    std::vector<std::string> out;
    for (;;) {
      auto text = co_await receiver.next();
      if (!text) break;
      out.push_back(std::move(*text));
    }
    co_return out;
  }

  TestApp& t_;
  ws::OutboundChannel channel_;
};

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace testing_support
