#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_support.h"
#include "ws/fake_connection.h"
#include "ws/ws.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeConnection;

// One writer on a fake connection, with the queue's sending end in the test's hand.
class Writer : public ::testing::Test {
 protected:
  Writer() {
    testing_support::use_short_waits();  // the 30 s flush bound becomes 600 ms
    auto channel = ws::make_outbound_queue(t_.runtime().executor());
    sender_ = std::move(channel.sender);
    conn_ = std::make_shared<FakeConnection>(t_.runtime().executor());
    writer_ = t_.runtime().spawn(ws::ws_writer_task(std::move(channel.receiver), conn_), "writer under test");
  }
  ~Writer() override {
    writer_.abort();
    eventually([&] { return writer_.is_finished(); }, 2s);
    t_.runtime().stop();
  }

  testing_support::TestApp t_;
  testing_support::LogCapture logs_;
  std::shared_ptr<ws::OutboundQueue> sender_;
  std::shared_ptr<FakeConnection> conn_;
  core::TaskHandle writer_;
};

TEST_F(Writer, WhatWasQueuedBeforeTheQueueClosedGoesOutThenTheCloseFrame) {
  sender_->push("model_status");
  sender_->push("deregister");
  sender_.reset();
  ASSERT_TRUE(eventually([&] { return writer_.is_finished(); }));
  EXPECT_EQ(conn_->written(), (std::vector<std::string>{"model_status", "deregister"}));
  EXPECT_TRUE(conn_->closed());
  EXPECT_FALSE(conn_->shut());
  EXPECT_FALSE(logs_.contains("WS flush before close timed out"));
}

TEST_F(Writer, AStuckFlushAfterTheQueueClosedIsCutOffAndTheSocketShut) {
  conn_->set_hold_writes(true);  // a peer that no longer reads
  sender_->push("deregister");
  // While the node is online a slow write is only waited for, however long.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(conn_->shut());
  EXPECT_FALSE(writer_.is_finished());

  const auto closed_at = std::chrono::steady_clock::now();
  sender_.reset();
  ASSERT_TRUE(eventually([&] { return writer_.is_finished(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 3s);
  EXPECT_TRUE(conn_->shut());
  EXPECT_FALSE(conn_->closed());  // no close frame after a failed write
  EXPECT_TRUE(logs_.contains("WS flush before close timed out, dropping the connection"));
}

TEST_F(Writer, APeerThatFallsBehindForLessThanTheBoundAfterTheCloseStillGetsEverything) {
  conn_->set_hold_writes(true);  // the platform stops reading for a while
  sender_->push("task_result");
  sender_->push("deregister");
  sender_.reset();
  std::this_thread::sleep_for(400ms);  // two thirds of the scaled bound
  conn_->set_hold_writes(false);
  ASSERT_TRUE(eventually([&] { return writer_.is_finished(); }, 3s));
  EXPECT_EQ(conn_->written(), (std::vector<std::string>{"task_result", "deregister"}));
  EXPECT_TRUE(conn_->closed());
  EXPECT_FALSE(conn_->shut());
}

TEST_F(Writer, AWriterThatEndsInTimeLeavesTheConnectionAlone) {
  sender_->push("deregister");
  sender_.reset();
  ASSERT_TRUE(eventually([&] { return conn_->closed(); }));
  std::this_thread::sleep_for(700ms);  // past the scaled bound
  EXPECT_FALSE(conn_->shut());
}

}  // namespace
