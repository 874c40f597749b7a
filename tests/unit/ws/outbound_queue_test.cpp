#include "ws/outbound_queue.h"

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using testing_support::TestApp;

core::Task<std::vector<std::string>> drain(ws::OutboundReceiver& receiver) {
  std::vector<std::string> out;
  for (;;) {
    auto text = co_await receiver.next();
    if (!text) break;
    out.push_back(std::move(*text));
  }
  co_return out;
}

TEST(OutboundQueue, ClosingKeepsWhatWasQueuedInOrder) {
  TestApp t;
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  EXPECT_TRUE(channel.sender->push("register"));
  EXPECT_TRUE(channel.sender->push("heartbeat"));
  EXPECT_TRUE(channel.sender->push("deregister"));
  channel.sender.reset();  // the last sender goes: the queue closes
  auto texts = t.run(drain(channel.receiver));
  EXPECT_EQ(texts, (std::vector<std::string>{"register", "heartbeat", "deregister"}));
}

TEST(OutboundQueue, ACopyOfTheSenderKeepsItOpen) {
  TestApp t;
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  auto copy = channel.sender;  // as ws_send holds one while pushing
  channel.sender.reset();
  EXPECT_TRUE(copy->push("late"));
  copy.reset();
  EXPECT_EQ(t.run(drain(channel.receiver)), std::vector<std::string>{"late"});
}

TEST(OutboundQueue, AWaitingReceiverWakesForPushesFromOtherThreads) {
  TestApp t{4};
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  std::thread producer([sender = channel.sender] {
    for (int i = 0; i < 200; ++i) sender->push(std::to_string(i));
  });
  std::thread closer([&] {
    producer.join();
    channel.sender.reset();
  });
  auto texts = t.run(drain(channel.receiver));
  closer.join();
  ASSERT_EQ(texts.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(texts[i], std::to_string(i));
}

TEST(OutboundQueue, PushFailsOnceTheReceiverIsGone) {
  TestApp t;
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  EXPECT_TRUE(channel.sender->push("kept"));
  { auto gone = std::move(channel.receiver); }
  EXPECT_FALSE(channel.sender->push("dropped"));
}

TEST(OutboundQueue, AWaitingReceiverEndsWhenItsTaskIsAborted) {
  TestApp t;
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  std::atomic<bool> ended{false};
  auto wait = [](ws::OutboundReceiver& r, std::atomic<bool>& done) -> core::Task<void> {
    try {
      co_await r.next();
    } catch (const boost::system::system_error&) {
    }
    done = true;
  };
  auto handle = t.app().spawn(wait(channel.receiver, ended));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended);
  handle.abort();
  for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
}

}  // namespace
