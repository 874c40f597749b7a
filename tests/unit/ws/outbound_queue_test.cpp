#include "ws/outbound_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/http.h"
#include "core/wake_batch.h"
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

core::Task<std::vector<std::vector<std::string>>> drain_batches(ws::OutboundReceiver& receiver, std::size_t max_bytes) {
  std::vector<std::vector<std::string>> out;
  for (;;) {
    auto batch = co_await receiver.next_batch(max_bytes);
    if (!batch) break;
    out.push_back(std::move(*batch));
  }
  co_return out;
}

TEST(OutboundQueue, ABatchTakesWhatIsQueuedUpToItsSizeInOrder) {
  TestApp t;
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  for (const char* text : {"aaaa", "bbbb", "cccc", "dddddddddddd", "e"}) channel.sender->push(text);
  channel.sender.reset();
  // 8 bytes a batch: a text that does not fit starts the next one; one
  // larger than the whole batch goes alone.
  const auto batches = t.run(drain_batches(channel.receiver, 8));
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"aaaa", "bbbb"}, {"cccc", "dddddddddddd"}, {"e"}}));
}

TEST(OutboundQueue, ClosedOverItsBoundTheQueueDropsTokenFramesNeverReportsOrResults) {
  const std::string big(ws::outbound_stream_bound_bytes, 'x');
  const struct {
    const char* name;
    bool full;
    std::vector<std::string> want;
  } cases[] = {
      {"below the bound: everything, in order", false, {"token 1", "task_result", "token 2", "deregister"}},
      {"over the bound: reports and results only", true, {"task_result", "deregister"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    auto channel = ws::make_outbound_queue(t.runtime().executor());
    if (c.full) channel.sender->push_stream(big, {});
    channel.sender->push_stream("token 1", {});
    channel.sender->push("task_result");
    channel.sender->push_stream("token 2", {});
    channel.sender->push("deregister");
    channel.sender.reset();
    EXPECT_EQ(t.run(drain(channel.receiver)), c.want);
  }
  // next_batch leaves them out the same way.
  TestApp t;
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  channel.sender->push_stream(big, {});
  channel.sender->push("task_result");
  channel.sender.reset();
  EXPECT_EQ(t.run(drain_batches(channel.receiver, 1 << 20)), (std::vector<std::vector<std::string>>{{"task_result"}}));
}

TEST(OutboundQueue, AFullQueueHoldsTokenFramesBackUntilTheWriterTakesSome) {
  TestApp t{4};
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  const std::string big(ws::outbound_stream_bound_bytes, 'x');
  channel.sender->push(big);  // reports are never held back, whatever the bound
  EXPECT_TRUE(channel.sender->push("result"));

  std::atomic<bool> pushed{false};
  std::thread producer([&, sender = channel.sender] {
    sender->push_stream("token", std::chrono::seconds(10));
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pushed) << "the token frame waits while the queue is over its bound";
  EXPECT_EQ(t.run(channel.receiver.next_batch(16)), std::vector<std::string>{big});
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(channel.sender->queued_bytes(), std::string("result").size() + std::string("token").size());

  // A wait has its limit: past it the frame is queued anyway, none is lost.
  channel.sender->push(big);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(channel.sender->push_stream("late token", std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  // On an io thread (no wait allowed) it never waits.
  EXPECT_TRUE(channel.sender->push_stream("io token", {}));
}

TEST(OutboundQueue, AWaitingTokenProducerIsReleasedWhenTheWriterGoes) {
  TestApp t;
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  channel.sender->push(std::string(ws::outbound_stream_bound_bytes, 'x'));
  std::atomic<int> outcome{-1};
  std::thread producer([&, sender = channel.sender] { outcome = sender->push_stream("token", std::chrono::seconds(10)) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { auto gone = std::move(channel.receiver); }
  producer.join();
  EXPECT_EQ(outcome, 0);
}

// The brake of the engine streams that may not wait: it holds them only over
// the bound, resumes them once the writer has taken the queue below it (or
// when the writer goes), and does not keep the queue open.
TEST(OutboundQueue, ItsBrakeHoldsStreamsOverTheBoundAndResumesThemBelowIt) {
  const struct {
    const char* name;
    bool writer_goes;  // instead of taking the queue below its bound
  } cases[] = {{"the writer takes some", false}, {"the writer goes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    auto channel = ws::make_outbound_queue(t.runtime().executor());
    auto brake = channel.sender->brake();
    std::atomic<int> resumed{0};
    const auto resume = [&resumed] { ++resumed; };
    EXPECT_FALSE(brake->hold(resume)) << "under the bound nothing is held";

    const std::string big(ws::outbound_stream_bound_bytes, 'x');
    channel.sender->push(big);
    channel.sender->push("result");
    EXPECT_TRUE(brake->hold(resume));
    EXPECT_TRUE(brake->hold(resume));
    EXPECT_EQ(resumed, 0);
    if (c.writer_goes) {
      { auto gone = std::move(channel.receiver); }
      EXPECT_EQ(resumed, 2);
      EXPECT_FALSE(brake->hold(resume));
      continue;
    }
    EXPECT_EQ(t.run(channel.receiver.next_batch(16)), std::vector<std::string>{big});
    EXPECT_EQ(resumed, 2) << "each held stream resumes once";
    EXPECT_FALSE(brake->hold(resume));

    // The brake alone does not keep the queue open.
    channel.sender.reset();
    EXPECT_EQ(t.run(drain(channel.receiver)), std::vector<std::string>{"result"});
  }
}

// Frames built in the spares the queue hands back arrive intact and in
// order while the writer recycles each batch on another thread, and the
// storage really changes hands; a large text's storage is not kept.
TEST(OutboundQueue, TokenFramesReuseTheStorageOfWrittenOnes) {
  TestApp t{4};
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  constexpr int frames = 5000;
  std::atomic<int> reused{0};
  std::thread producer([&, sender = channel.sender] {
    std::string spare;
    for (int i = 0; i < frames; ++i) {
      if (spare.capacity() > 0) ++reused;
      spare = "token " + std::to_string(i) + std::string(40, 'x');
      std::string text = std::move(spare);
      spare = std::string{};
      sender->push_stream(std::move(text), {}, &spare);
      EXPECT_TRUE(spare.empty());
    }
  });
  std::vector<std::string> seen;
  auto writer = [&]() -> core::Task<void> {
    while (static_cast<int>(seen.size()) < frames) {
      auto batch = co_await channel.receiver.next_batch(512);
      if (!batch) break;
      for (const auto& text : *batch) seen.push_back(text);
      channel.receiver.recycle(*batch);
      EXPECT_TRUE(batch->empty());
    }
  };
  t.run(writer());
  producer.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) ASSERT_EQ(seen[i], "token " + std::to_string(i) + std::string(40, 'x'));
  EXPECT_GT(reused.load(), 0);

  std::vector<std::string> large{std::string(64 << 10, 'y')};
  channel.receiver.recycle(large);
  std::string spare;
  channel.sender->push_stream("after", {}, &spare);
  EXPECT_LT(spare.capacity(), std::size_t{64 << 10});
}

// Frames pushed within a batch of work wake a waiting writer once, at the
// batch's end, so it takes them all in one go.
TEST(OutboundQueue, FramesPushedInABatchWakeTheWriterOnceAtItsEnd) {
  TestApp t{2};
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  std::promise<std::vector<std::string>> taken;
  auto writer = [&]() -> core::Task<void> {
    auto batch = co_await channel.receiver.next_batch();
    taken.set_value(batch.value_or(std::vector<std::string>{}));
  };
  auto done = boost::asio::co_spawn(t.runtime().context(), writer(), boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits on an empty queue
  auto first = taken.get_future();
  {
    core::WakeBatch batch;
    for (int i = 0; i < 3; ++i) channel.sender->push_stream("token " + std::to_string(i), {});
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the writer is not woken before the batch ends";
  }
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(first.get(), (std::vector<std::string>{"token 0", "token 1", "token 2"}));
  done.get();
}

// A batch that fills the queue past its bound still wakes the writer before
// its next frame waits for room, or that wait would last its whole limit.
TEST(OutboundQueue, ABatchThatFillsTheQueueWakesTheWriterBeforeWaitingForRoom) {
  TestApp t{2};
  auto channel = ws::make_outbound_queue(t.runtime().executor());
  std::atomic<std::size_t> taken{0};
  auto writer = [&]() -> core::Task<void> {
    while (auto batch = co_await channel.receiver.next_batch()) taken += batch->size();
  };
  auto done = boost::asio::co_spawn(t.runtime().context(), writer(), boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits on an empty queue
  const auto started = std::chrono::steady_clock::now();
  {
    core::WakeBatch batch;
    channel.sender->push_stream(std::string(ws::outbound_stream_bound_bytes, 'x'), std::chrono::seconds(10));
    EXPECT_TRUE(channel.sender->push_stream("next", std::chrono::seconds(10)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  channel.sender.reset();
  done.get();
  EXPECT_EQ(taken.load(), 2u);
}

}  // namespace
