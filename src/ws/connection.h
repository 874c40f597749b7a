#pragma once

// One WebSocket connection to the platform's node endpoint, behind a plain
// interface: the Beast and TLS types stay in connection_beast.cpp.
//
// A connection is bound to the executor of the task that opened it (a
// strand, or the runtime's lane, whose one thread serves as one). Its one
// reader and its one writer must both run on that executor: the writer is
// spawned with Runtime::spawn_on on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace ws {

// One item taken from the receiving side.
struct InboundFrame {
  enum class Kind {
    text,    // a text message (text holds it)
    other,   // a binary message; pings and pongs are answered inside and never show
    closed,  // the peer's close frame (close_code and text hold its payload, if any)
    failed,  // a read error (text holds its description)
    ended,   // the stream ended without a close frame
  };
  Kind kind = Kind::ended;
  std::string text;
  std::optional<std::uint16_t> close_code;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The next frame. Not cancelled with the reading task: an aborted reader
  // stays until the connection ends, so the writer can still finish its queue
  // and close properly.
  virtual core::Task<InboundFrame> read() = 0;
  // Sends one text message; false when it failed.
  virtual core::Task<bool> write_text(std::string text) = 0;
  // Sends the texts as one message each, in order; false when it failed.
  // The socket may take them in one write. The texts stay the caller's and
  // must outlive the call.
  virtual core::Task<bool> write_texts(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      const bool written = co_await write_text(text);
      if (!written) co_return false;
    }
    co_return true;
  }
  // Bytes the socket has taken so far (0 where unknown), to tell a slow
  // peer from one that stopped reading. On the connection's executor.
  virtual std::uint64_t bytes_sent() const { return 0; }
  // Sends the close frame and waits (bounded) for the peer's; outcome ignored.
  virtual core::Task<void> close() = 0;
  // Closes the socket at once; pending reads and writes end with an error.
  // Call it on the connection's executor.
  virtual void shut_down() = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct ConnectTarget {
  std::string url;                 // ws:// (loopback only) or wss://, with the token query
  std::string ca_file;             // an extra trusted CA besides the system roots, or empty
  std::chrono::milliseconds time_limit{30000};  // resolve, connect, TLS and upgrade together
};

// Opens the connection: TCP, for wss TLS with the system roots (plus
// ca_file), SNI and a host-name check, then the RFC 6455 upgrade with no
// extra header. A time-out, a refused upgrade and every other failure give
// the error's description (never the URL).
core::Task<core::Result<ConnectionPtr>> open_connection(ConnectTarget target);

// How the client loop opens connections (tests give their own).
using Connector = std::function<core::Task<core::Result<ConnectionPtr>>(ConnectTarget)>;

}  // namespace ws
