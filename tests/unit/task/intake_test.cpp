#include "task/task.h"

#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/llama.h"
#include "node/wire.h"
#include "task/fake_chat_engine.h"
#include "ws/fake_connection.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::chat_instance;
using testing_support::eventually;
using testing_support::FakeChatEngine;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::Wire;

json chat_frame(const char* id, const char* model = "m") {
  return {{"type", "task"}, {"inferenceMode", "autoregressive"}, {"inferenceId", id}, {"model", model},
          {"messages", json::array()}, {"maxTokens", 8}, {"temperature", 0.5}, {"cachePrompt", false}, {"nKeep", 0}};
}

TEST(HandleTaskMessage, UnreadableFramesAndUnloadedModels) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  auto unknown_mode = chat_frame("bad-1");
  unknown_mode["inferenceMode"] = "chat";
  task::handle_task_message(t.app(), unknown_mode);
  auto numeric_id = chat_frame("x");
  numeric_id["inferenceId"] = 42;
  numeric_id["inferenceMode"] = "chat";
  task::handle_task_message(t.app(), numeric_id);
  task::handle_task_message(t.app(), chat_frame("gone-1", "not-loaded"));

  const auto sent = wire.take_parsed();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["inferenceId"], "bad-1");
  EXPECT_EQ(sent[0]["errorCode"], 50001);
  EXPECT_EQ(sent[0]["errorMessage"].get<std::string>().rfind("TASK 解析失败: unknown variant `chat`", 0), 0u)
      << sent[0].dump();
  EXPECT_EQ(sent[1]["errorMessage"], "模型 not-loaded 未加载或已卸载");
  EXPECT_TRUE(logs.contains("TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: {\"cachePrompt\":false,"));
  EXPECT_TRUE(logs.contains("TASK received: inference_id=gone-1 model=not-loaded mode=autoregressive"));
}

TEST(HandleTaskMessage, TheLoggedFrameIsCutBeforeACharacterAtTheLimit) {
  TestApp t;
  LogCapture logs;
  // {"inferenceId":null,"pad":"aaa…中…"}: the cut at byte 200 falls inside 中.
  const std::string head = R"({"inferenceId":null,"pad":")";
  json frame = {{"inferenceId", nullptr}, {"pad", std::string(199 - head.size(), 'a') + "中" + std::string(20, 'b')}};
  task::handle_task_message(t.app(), frame);
  const std::string prefix = "TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: ";
  std::string logged;
  for (const auto& line : logs.lines()) {
    if (line.rfind(prefix, 0) == 0) logged = line.substr(prefix.size());
  }
  EXPECT_EQ(logged, head + std::string(199 - head.size(), 'a'));
}

TEST(HandleTaskMessage, BackToBackTasksBothStartAtOnce) {
  TestApp t;
  Wire wire{t};
  auto fake = std::make_shared<FakeChatEngine>();
  fake->outcome.completion_tokens = 1;
  fake->hold = true;
  engine::register_instance(t.app(), chat_instance(t, fake, 2));
  task::handle_task_message(t.app(), chat_frame("a"));
  task::handle_task_message(t.app(), chat_frame("b"));
  EXPECT_TRUE(eventually([&] { return fake->running.load() == 2; }, 2s));
  fake->hold = false;
  EXPECT_TRUE(eventually([&] { return t.state().active_tasks.get() == 0 && fake->running.load() == 0; }, 2s));
}

// A chat task read from the node connection starts on that connection's lane,
// the thread that read its frame, even when the frame was handed in elsewhere.
TEST(HandleTaskMessage, AChatTaskRunsOnTheLane) {
  TestApp t;
  Wire wire{t};
  auto fake = std::make_shared<FakeChatEngine>();
  fake->outcome.completion_tokens = 1;
  engine::register_instance(t.app(), chat_instance(t, fake, 2));
  std::promise<std::thread::id> lane_thread;
  boost::asio::post(t.app().runtime().lane(), [&] { lane_thread.set_value(std::this_thread::get_id()); });
  const auto lane = lane_thread.get_future().get();

  task::handle_task_message(t.app(), chat_frame("a"));
  boost::asio::post(t.app().runtime().lane(), [&] { task::handle_task_message(t.app(), chat_frame("b")); });
  ASSERT_TRUE(eventually([&] { return fake->threads().size() == 2; }, 2s));
  for (const auto& id : fake->threads()) EXPECT_EQ(id, lane);
  EXPECT_TRUE(eventually([&] { return t.state().active_tasks.get() == 0; }, 2s));
}

TEST(HandleTaskCancel, MarksTheIdOrAQuestionMark) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  task::handle_task_cancel(t.app(), {{"type", "task_cancel"}, {"inferenceId", "c-1"}});
  task::handle_task_cancel(t.app(), {{"type", "task_cancel"}, {"inferenceId", "c-1"}});
  task::handle_task_cancel(t.app(), {{"type", "task_cancel"}, {"inferenceId", 7}});
  auto& marks = t.state().cancelled_inference_ids;
  EXPECT_EQ(marks.size(), 2u);
  EXPECT_TRUE(marks.contains("?"));
  EXPECT_TRUE(engine::take_cancelled(t.state(), "c-1"));
  EXPECT_FALSE(engine::take_cancelled(t.state(), "c-1"));
  EXPECT_TRUE(logs.contains("TASK_CANCEL: inference_id=c-1"));
  EXPECT_TRUE(logs.contains("TASK_CANCEL: inference_id=?"));
  EXPECT_TRUE(wire.take().empty());
}

TEST(CancelMarks, UntakenMarksArePrunedAfterTheirAge) {
  state::CancelMarks marks;
  const auto t0 = std::chrono::steady_clock::now();
  marks.mark("old", t0, 10min);
  marks.mark("refreshed", t0, 10min);
  marks.mark("taken", t0 + 1min, 10min);
  EXPECT_TRUE(marks.take("taken"));
  marks.mark("refreshed", t0 + 5min, 10min);
  marks.mark("new", t0 + 11min, 10min);  // prunes what was marked before t0 + 1 min
  EXPECT_FALSE(marks.contains("old"));
  EXPECT_TRUE(marks.contains("refreshed"));
  EXPECT_TRUE(marks.contains("new"));
  EXPECT_EQ(marks.size(), 2u);
  marks.mark("taken", t0 + 11min, 10min);  // a fresh mark of a taken id survives its old entry's pruning
  marks.mark("later", t0 + 16min, 10min);
  EXPECT_FALSE(marks.contains("refreshed"));
  EXPECT_TRUE(marks.contains("taken"));
  EXPECT_EQ(marks.size(), 3u);
}

TEST(CancelMarks, BeyondTheCountTheOldestGoFirstWhateverTheirAge) {
  constexpr int bound = 10000;
  state::CancelMarks marks;
  const auto t0 = std::chrono::steady_clock::now();
  const auto at = [t0](int i) { return t0 + std::chrono::milliseconds(i); };
  // Marks taken at once leave stale entries in the time order; they count for nothing.
  for (int i = 0; i < 3 * bound; ++i) {
    const std::string id = "taken-" + std::to_string(i);
    marks.mark(id, at(i), 10min);
    ASSERT_TRUE(marks.take(id));
  }
  EXPECT_EQ(marks.size(), 0u);

  marks.mark("first", at(3 * bound), 10min);
  marks.mark("second", at(3 * bound + 1), 10min);
  marks.mark("first", at(3 * bound + 2), 10min);  // refreshed: no longer the oldest
  for (int i = 0; i < bound - 1; ++i) marks.mark("m-" + std::to_string(i), at(4 * bound + i), 10min);
  EXPECT_EQ(marks.size(), static_cast<std::size_t>(bound));
  EXPECT_FALSE(marks.contains("second"));
  EXPECT_TRUE(marks.contains("first"));
  marks.mark("one-more", at(6 * bound), 10min);
  EXPECT_EQ(marks.size(), static_cast<std::size_t>(bound));
  EXPECT_FALSE(marks.contains("first"));
  EXPECT_TRUE(marks.contains("m-0"));
  EXPECT_TRUE(marks.contains("one-more"));
}

TEST(CancelMarks, ACancelBeforeItsTaskIsStillThereForTheRun) {
  TestApp t;
  task::handle_task_cancel(t.app(), {{"inferenceId", "early"}});
  EXPECT_GE(task::cancel_mark_lifetime(), 1min);
  EXPECT_TRUE(engine::take_cancelled(t.state(), "early"));
}

}  // namespace
