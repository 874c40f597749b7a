#pragma once

// A connection without a socket for the client loop's tests: the test hands
// it inbound frames and reads back what the writer sent. Like the real one,
// its read outlives an abort of the reading task; close() and shut_down()
// end a pending read.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "ws/connection.h"
#include "ws/outbound_queue.h"

namespace testing_support {

class FakeConnection : public ws::Connection {
 public:
  explicit FakeConnection(boost::asio::any_io_executor executor) : inbound_(ws::make_outbound_queue(executor)) {}

  // Test side: thread-safe.
  void deliver_text(const std::string& text) { push("T" + text); }
  void deliver_binary() { push("B"); }
  void deliver_close(std::uint16_t code, const std::string& reason) {
    push("C" + std::to_string(code) + ":" + reason);
  }
  void set_fail_writes(bool fail) {
    std::lock_guard lock{mutex_};
    fail_writes_ = fail;
  }
  // Writes wait (cancellably) until released or the socket is shut.
  void set_hold_writes(bool hold) {
    std::lock_guard lock{mutex_};
    hold_writes_ = hold;
  }
  std::vector<std::string> written() const {
    std::lock_guard lock{mutex_};
    return written_;
  }
  bool closed() const {
    std::lock_guard lock{mutex_};
    return closed_;
  }
  bool shut() const {
    std::lock_guard lock{mutex_};
    return shut_;
  }

  core::Task<ws::InboundFrame> read() override {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    auto next = next_encoded();
    auto encoded = co_await asio::co_spawn(executor, std::move(next), token);
    if (!encoded || encoded->empty()) co_return ws::InboundFrame{ws::InboundFrame::Kind::ended, {}, {}};
    const char kind = (*encoded)[0];
    const std::string rest = encoded->substr(1);
    if (kind == 'T') co_return ws::InboundFrame{ws::InboundFrame::Kind::text, rest, {}};
    if (kind == 'B') co_return ws::InboundFrame{ws::InboundFrame::Kind::other, {}, {}};
    if (kind == 'F') co_return ws::InboundFrame{ws::InboundFrame::Kind::failed, rest, {}};
    const auto colon = rest.find(':');
    co_return ws::InboundFrame{ws::InboundFrame::Kind::closed, rest.substr(colon + 1),
                               static_cast<std::uint16_t>(std::stoi(rest.substr(0, colon)))};
  }

  core::Task<bool> write_text(std::string text) override {
    // A held write waits (cancellably) for the release; shut_down fails it,
    // as it does a stuck write on a real socket.
    for (;;) {
      {
        std::lock_guard lock{mutex_};
        if (shut_) co_return false;
        if (!hold_writes_) break;
      }
      boost::asio::steady_timer pause{co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5)};
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock{mutex_};
    if (fail_writes_) co_return false;
    written_.push_back(std::move(text));
    co_return true;
  }

  core::Task<void> close() override {
    {
      std::lock_guard lock{mutex_};
      closed_ = true;
    }
    push("C1000:");
    co_return;
  }

  void shut_down() override {
    {
      std::lock_guard lock{mutex_};
      shut_ = true;
    }
    push("Fsocket shut down");
  }

 private:
  void push(std::string encoded) {
    std::lock_guard lock{mutex_};
    if (inbound_.sender) inbound_.sender->push(std::move(encoded));
  }
  core::Task<std::optional<std::string>> next_encoded() { co_return co_await inbound_.receiver.next(); }

  mutable std::mutex mutex_;
  ws::OutboundChannel inbound_;
  std::vector<std::string> written_;
  bool fail_writes_ = false;
  bool hold_writes_ = false;
  bool closed_ = false;
  bool shut_ = false;
};

// Opens fake connections and keeps them for the test, with the URL each got.
class FakeConnector {
 public:
  ws::Connector connector() {
    return [this](ws::ConnectTarget target) -> core::Task<core::Result<ws::ConnectionPtr>> {
      auto executor = co_await boost::asio::this_coro::executor;
      std::lock_guard lock{mutex_};
      urls_.push_back(target.url);
      if (refuse_) co_return core::Error{"connection refused"};
      auto conn = std::make_shared<FakeConnection>(executor);
      connections_.push_back(conn);
      co_return ws::ConnectionPtr{conn};
    };
  }
  void refuse(bool refuse) {
    std::lock_guard lock{mutex_};
    refuse_ = refuse;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock{mutex_};
    return urls_;
  }
  std::shared_ptr<FakeConnection> connection(std::size_t i) const {
    std::lock_guard lock{mutex_};
    return i < connections_.size() ? connections_[i] : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
  bool refuse_ = false;
};

// Polls until the condition holds or the limit passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace testing_support
