/*
 * Feeds task and cancel frames to the intake as the node connection would, then looks at the wire,
 * the log and the fake engine to see how each ended. Frames refused at intake are answered or
 * logged before the call returns, while accepted chat tasks run on the runtime, so those tests
 * poll with eventually() before they count. Cancels meet tasks through the marks in the App's
 * state, whose rules on age, number and holds are tested directly with made-up times. Tests that
 * hold the engine must release it and wait for the tasks to finish.
 */
#include "task/task.h"

#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/llama.h"
#include "node/wire.h"
#include "task/cancel.h"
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

// A complete, valid chat frame; tests spoil one field at a time to see which refusal it brings.
json chat_frame(const char* id, const char* model = "m") {
  return {{"type", "task"}, {"inferenceMode", "autoregressive"}, {"inferenceId", id}, {"model", model},
          {"messages", json::array()}, {"maxTokens", 8}, {"temperature", 0.5}, {"cachePrompt", false}, {"nKeep", 0}};
}

// A fake chat engine answering one token, registered as the instance of "m".
struct RegisteredFake {
  // The member initialisers run before this body, so the fake already exists here. Registering the
  // instance is what lets a frame find it by its model name.
  RegisteredFake(TestApp& t, std::uint32_t gate) {
    fake->outcome.completion_tokens = 1;
    instance = chat_instance(t, fake, gate);
    engine::register_instance(t.app(), instance);
  }
  std::shared_ptr<FakeChatEngine> fake = std::make_shared<FakeChatEngine>();
  engine::InstancePtr instance;
};

// Three frames bring two answers: a refusal needs an id to be addressed to, so the frame without a
// usable one is just logged. The wire is read without waiting, which holds the intake to refusing
// before it returns.
TEST(HandleTaskMessage, UnreadableFramesAndUnloadedModels) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  auto unknown_mode = chat_frame("bad-1");
  unknown_mode["inferenceMode"] = "chat";
  task::handle_task_message(t.app(), unknown_mode);
  // A number is not converted to a text id; it counts as missing.
  auto numeric_id = chat_frame("x");
  numeric_id["inferenceId"] = 42;
  numeric_id["inferenceMode"] = "chat";
  task::handle_task_message(t.app(), numeric_id);
  task::handle_task_message(t.app(), chat_frame("gone-1", "not-loaded"));

  const auto sent = wire.take_parsed();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["inferenceId"], "bad-1");
  EXPECT_EQ(sent[0]["errorCode"], 50001);
  // rfind from position 0 tests for a prefix, leaving the rest of the parser's message open.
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
  // The head is 27 bytes, so 172 letters fill bytes 0 to 198 and the three bytes of 中 take 199 to
  // 201. A cut at 200 would split the character, so the log must stop at 199 bytes.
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
  const RegisteredFake registered{t, 2};
  auto& fake = registered.fake;
  // Set before the frames go in, so the first task cannot finish before the second starts; the
  // count reaches 2 only if both are in the engine together.
  fake->hold = true;
  task::handle_task_message(t.app(), chat_frame("a"));
  task::handle_task_message(t.app(), chat_frame("b"));
  EXPECT_TRUE(eventually([&] { return fake->running.load() == 2; }, 2s));
  fake->hold = false;
  // The wire is destroyed before TestApp stops its runtime, so the test waits until no task is
  // left to use it.
  EXPECT_TRUE(eventually([&] { return t.state().active_tasks.get() == 0 && fake->running.load() == 0; }, 2s));
}

// A chat task starts on the connection lane, where the node connection
// reads its frames, wherever its frame was handed in.
TEST(HandleTaskMessage, AChatTaskRunsOnTheConnectionLane) {
  TestApp t;
  Wire wire{t};
  const RegisteredFake registered{t, 2};
  auto& fake = registered.fake;
  std::promise<std::thread::id> lane_thread;
  // The lane is recognised by the thread that ran this handler, so the comparison relies on the
  // lane keeping to one thread.
  boost::asio::post(t.app().runtime().connection_lane(), [&] { lane_thread.set_value(std::this_thread::get_id()); });
  const auto lane = lane_thread.get_future().get();

  task::handle_task_message(t.app(), chat_frame("a"));
  // The second frame comes in from the other lane, the first from the test's own thread; both have
  // to end up on the connection lane.
  boost::asio::post(t.app().runtime().lane(), [&] { task::handle_task_message(t.app(), chat_frame("b")); });
  ASSERT_TRUE(eventually([&] { return fake->threads().size() == 2; }, 2s));
  for (const auto& id : fake->threads()) EXPECT_EQ(id, lane);
  EXPECT_TRUE(eventually([&] { return t.state().active_tasks.get() == 0; }, 2s));
}

// Messages the engine cannot take fail at intake: no engine request, so
// nothing counts against a healthy engine.
TEST(HandleTaskMessage, MalformedMessagesFailBeforeTheEngine) {
  TestApp t;
  Wire wire{t};
  const RegisteredFake registered{t, 2};
  auto& fake = registered.fake;
  // The error texts name the exact place, so in number-role the sound first message is passed over
  // and messages[1] is blamed. An empty list is accepted, unlike a null or an object.
  const struct {
    const char* id;
    json messages;
    const char* error;  // "" when the task runs
  } cases[] = {
      {"number-role", json::parse(R"([{"role":"user","content":"hi"},{"role":5,"content":"hi"}])"),
       "TASK 解析失败: messages[1].role: invalid type: integer `5`, expected a string"},
      {"no-role", json::parse(R"([{"content":"hi"}])"), "TASK 解析失败: messages[0]: missing field `role`"},
      {"no-content", json::parse(R"([{"role":"user"}])"), "TASK 解析失败: messages[0]: missing field `content`"},
      {"null-content", json::parse(R"([{"role":"user","content":null}])"),
       "TASK 解析失败: messages[0].content: invalid type: null, expected a string or a sequence"},
      {"object", json::parse(R"({"role":"user","content":"hi"})"),
       "TASK 解析失败: messages: invalid type: map, expected a sequence of messages"},
      {"null", nullptr, "TASK 解析失败: messages: invalid type: null, expected a sequence of messages"},
      {"not-an-object", json::parse(R"(["hi"])"),
       "TASK 解析失败: messages[0]: invalid type: string \"hi\", expected a message object"},
      {"parts", json::parse(R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"), ""},
      {"empty", json::array(), ""},
  };
  for (const auto& c : cases) {
    auto frame = chat_frame(c.id);
    frame["messages"] = c.messages;
    task::handle_task_message(t.app(), frame);
  }
  // Of the nine frames just "parts" and "empty" reach the engine, hence two requests.
  ASSERT_TRUE(eventually([&] { return fake->requests().size() == 2 && t.state().active_tasks.get() == 0; }, 2s));
  // Refusals and finished runs do not arrive in the order of the cases, so results are looked up
  // by id.
  std::map<std::string, json> results;
  for (const auto& f : wire.take_parsed()) {
    if (f["type"] == "task_result") results[f["inferenceId"].get<std::string>()] = json::parse(f.dump());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(results.contains(c.id));
    // A successful result without an errorMessage reads as "", which is what the table gives for
    // tasks that run.
    EXPECT_EQ(results[c.id].value("errorMessage", ""), c.error);
  }
  // The wait could have ended at the moment of the second request, so the count is checked again
  // for a late third.
  EXPECT_EQ(fake->requests().size(), 2u);
}

// Image and audio parts need a projector: without one the engine would fail
// them as a server error, counted against its health.
TEST(HandleTaskMessage, MediaPartsFailBeforeAnEngineWithoutProjector) {
  TestApp t;
  Wire wire{t};
  const RegisteredFake text_only{t, 4};
  auto with_projector = std::make_shared<FakeChatEngine>();
  with_projector->outcome.completion_tokens = 1;
  // The second model lists a projector file, which is what gives its instance a perception part;
  // the intake is expected to let media through for it.
  auto built = engine::build_instance(t.app(), "mm", engine::EngineKind::llama, 41001,
                                      {{"mm.gguf", "main"}, {"mm-proj.gguf", "projector"}}, 4, 4, 100.0, 0.3, 20.0, 10.0);
  ASSERT_TRUE(built) << built.error().text;
  ASSERT_TRUE((*built)->perception);
  (*built)->autoregressive = with_projector;
  engine::register_instance(t.app(), *built);

  const json image = json::parse(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}})");
  const json audio = json::parse(R"({"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}})");
  // The tested part always lands at messages[1].content[1], the place named in the error texts.
  const auto messages = [](const json& part) {
    return json::array({{{"role", "system"}, {"content", "s"}},
                        {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "hi"}}, part})}}});
  };
  // The same image and audio are sent to both models, so the projector is the one difference. An
  // unknown part type is no media part to the intake and is left for the engine to judge.
  const struct {
    const char* id;
    const char* model;
    json messages;
    const char* error;  // "" when the task runs
  } cases[] = {
      {"image", "m", messages(image), "TASK 解析失败: messages[1].content[1]: 模型 m 不支持图像输入（未加载投影文件）"},
      {"audio", "m", messages(audio), "TASK 解析失败: messages[1].content[1]: 模型 m 不支持音频输入（未加载投影文件）"},
      {"unknown-part", "m", messages(json{{"type", "video_url"}}), ""},
      {"text", "m", messages(json{{"type", "text"}, {"text", "more"}}), ""},
      {"image-projector", "mm", messages(image), ""},
      {"audio-projector", "mm", messages(audio), ""},
  };
  for (const auto& c : cases) {
    auto frame = chat_frame(c.id, c.model);
    frame["messages"] = c.messages;
    task::handle_task_message(t.app(), frame);
  }
  // Each model gets two runs: unknown-part and text on "m", the image and the audio on "mm".
  ASSERT_TRUE(eventually([&] {
    return text_only.fake->requests().size() == 2 && with_projector->requests().size() == 2 &&
           t.state().active_tasks.get() == 0;
  }, 2s));
  std::map<std::string, json> results;
  for (const auto& f : wire.take_parsed()) {
    if (f["type"] == "task_result") results[f["inferenceId"].get<std::string>()] = json::parse(f.dump());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(results.contains(c.id));
    EXPECT_EQ(results[c.id].value("errorMessage", ""), c.error);
  }
  EXPECT_EQ(text_only.fake->requests().size(), 2u);
}

// Cancels of tasks waiting at the gate are kept however many wait (more than
// the marks of unknown ids are allowed), and each such task ends as it leaves
// the gate, without an engine request.
TEST(HandleTaskMessage, CancelsOfQueuedChatTasksAreKeptAndEndThemAtTheGate) {
  // More than the 10000 marks that are kept for ids without a task, so a bound applied to queued
  // tasks too would lose some.
  constexpr int queued = 11000;
  TestApp t;
  Wire wire{t};
  const RegisteredFake registered{t, 1};
  // The names bind in declaration order, so swapping the members of RegisteredFake would swap them
  // here.
  const auto& [fake, instance] = registered;
  fake->hold = true;
  task::handle_task_message(t.app(), chat_frame("running"));
  // The first task must have the single slot before the others arrive; otherwise a queued one
  // could take it.
  ASSERT_TRUE(eventually([&] { return fake->running.load() == 1; }, 2s));
  const auto id_of = [](int i) { return "queued-" + std::to_string(i); };
  for (int i = 0; i < queued; ++i) {
    task::handle_task_message(t.app(), chat_frame(id_of(i).c_str()));
    // The cancel follows its own frame at once, so the mark is set while that task is already
    // waiting and holding it.
    task::handle_task_cancel(t.app(), {{"type", "task_cancel"}, {"inferenceId", id_of(i)}});
  }
  auto& marks = t.state().cancelled_inference_ids;
  EXPECT_TRUE(marks.contains(id_of(0)));
  EXPECT_TRUE(marks.contains(id_of(queued - 1)));
  EXPECT_EQ(marks.size(), static_cast<std::size_t>(queued));

  fake->hold = false;
  // The long limit leaves time for 11000 tasks to pass one after another through a gate of one.
  ASSERT_TRUE(eventually([&] { return instance->tasks_in_frame.load() == 0; }, 20s));
  std::map<std::string, int> outcomes;
  for (const auto& f : wire.take_parsed()) {
    if (f["type"] == "task_result") ++outcomes[f.value("errorMessage", "success")];
  }
  // The running task had no mark and succeeds; the others find theirs on leaving the gate, so the
  // engine still has a single request.
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"success", 1}, {"task cancelled", queued}}));
  EXPECT_EQ(fake->requests().size(), 1u);
  // Every cancelled task also removed its mark, so none stays behind to hit a later task with the
  // same id.
  EXPECT_EQ(marks.size(), 0u);
}

// Three cancels leave two marks: repeating an id adds nothing, and an id that is not text is filed
// under "?". Because a repeat adds nothing, one take is enough to clear it. Cancels get no answer
// on the wire.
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
  EXPECT_TRUE(task::take_cancel_mark(t.app(), "c-1"));
  EXPECT_FALSE(task::take_cancel_mark(t.app(), "c-1"));
  EXPECT_TRUE(logs.contains("TASK_CANCEL: inference_id=c-1"));
  EXPECT_TRUE(logs.contains("TASK_CANCEL: inference_id=?"));
  EXPECT_TRUE(wire.take().empty());
}

// Times are passed in, so minutes go by without sleeping. Pruning happens while another mark is
// being set.
TEST(CancelMarks, UntakenMarksArePrunedAfterTheirAge) {
  state::CancelMarks marks;
  const auto t0 = std::chrono::steady_clock::now();
  marks.mark("old", t0, 10min);
  marks.mark("refreshed", t0, 10min);
  marks.mark("taken", t0 + 1min, 10min);
  EXPECT_TRUE(marks.take("taken"));
  // Marking an id again renews its age: it now counts from minute 5 and outlives the pruning at
  // minute 11.
  marks.mark("refreshed", t0 + 5min, 10min);
  marks.mark("new", t0 + 11min, 10min);  // prunes what was marked before t0 + 1 min
  EXPECT_FALSE(marks.contains("old"));
  EXPECT_TRUE(marks.contains("refreshed"));
  EXPECT_TRUE(marks.contains("new"));
  EXPECT_EQ(marks.size(), 2u);
  marks.mark("taken", t0 + 11min, 10min);  // a fresh mark of a taken id survives its old entry's pruning
  // The limit is now minute 6. "refreshed" from minute 5 goes, and the leftover entry of "taken"
  // from minute 1 must go without pulling down its new mark from minute 11.
  marks.mark("later", t0 + 16min, 10min);
  EXPECT_FALSE(marks.contains("refreshed"));
  EXPECT_TRUE(marks.contains("taken"));
  EXPECT_EQ(marks.size(), 3u);
}

// The times are milliseconds apart and span about a minute, far below the age of ten, so what
// disappears here goes because of the count.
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
  // With "first" and "second" these 9999 make 10001, one too many. "second" goes, as the refresh
  // made it the oldest.
  for (int i = 0; i < bound - 1; ++i) marks.mark("m-" + std::to_string(i), at(4 * bound + i), 10min);
  EXPECT_EQ(marks.size(), static_cast<std::size_t>(bound));
  EXPECT_FALSE(marks.contains("second"));
  EXPECT_TRUE(marks.contains("first"));
  // One over again: "first" dates from 30002 ms and "m-0" from 40000 ms, so "first" is next to go.
  marks.mark("one-more", at(6 * bound), 10min);
  EXPECT_EQ(marks.size(), static_cast<std::size_t>(bound));
  EXPECT_FALSE(marks.contains("first"));
  EXPECT_TRUE(marks.contains("m-0"));
  EXPECT_TRUE(marks.contains("one-more"));
}

// A hold stands for a task that is still alive. While one exists for an id, neither age nor count
// may remove its mark; when the last one ends, the mark goes too.
TEST(CancelMarks, AHeldMarkOutlivesAgeAndCountAndEndsWithItsTasks) {
  constexpr int bound = 10000;
  state::CancelMarks marks;
  const auto t0 = std::chrono::steady_clock::now();
  marks.mark("early", t0, 10min);  // its cancel came before the task
  // The order does not matter: a hold also protects a mark that was there before it.
  auto early = marks.hold("early");
  auto twice = marks.hold("twice");  // the same id arriving twice
  // Kept in an optional so that reset() can end this hold while the other one goes on.
  std::optional<state::CancelMarks::Hold> second{marks.hold("twice")};
  marks.mark("twice", t0, 10min);
  // At minute 20 both held marks are past their ten minutes, and five more marks than the bound
  // are set, so either rule would have removed them.
  for (int i = 0; i < bound + 5; ++i) marks.mark("unheld-" + std::to_string(i), t0 + 20min, 10min);
  EXPECT_TRUE(marks.contains("early"));
  EXPECT_TRUE(marks.contains("twice"));
  // Held marks do not count towards the bound: 10000 unheld ones stay, plus the two held.
  EXPECT_EQ(marks.size(), static_cast<std::size_t>(bound + 2));

  second.reset();
  EXPECT_TRUE(marks.contains("twice")) << "one of its tasks still lives";
  { auto gone = std::move(twice); }
  // Moving the hold into a local of an inner block ended it there. It was the last one for this
  // id, so the mark went as well.
  EXPECT_FALSE(marks.contains("twice"));
  // A hold does not stop the task from taking its mark, and the mark can still be taken just once.
  EXPECT_TRUE(marks.take("early"));
  EXPECT_FALSE(marks.take("early"));
  // Nobody takes this one, so it is the end of the hold that has to clear it.
  marks.mark("early", t0 + 21min, 10min);  // a second cancel while it runs
  { auto gone = std::move(early); }
  EXPECT_FALSE(marks.contains("early"));
  EXPECT_EQ(marks.size(), static_cast<std::size_t>(bound));
}

// A cancel may overtake its task, so a mark for an id not seen yet is kept, and its lifetime has
// to be at least a minute to bridge the gap.
TEST(CancelMarks, ACancelBeforeItsTaskIsStillThereForTheRun) {
  TestApp t;
  task::handle_task_cancel(t.app(), {{"inferenceId", "early"}});
  EXPECT_GE(task::cancel_mark_lifetime(), 1min);
  EXPECT_TRUE(task::take_cancel_mark(t.app(), "early"));
}

// Asking for an unknown id returns false and leaves the marks of other ids alone.
TEST(TakeCancelMark, RemovesTheMarkOnce) {
  TestApp t;
  for (const char* id : {"a", "b"}) t.state().cancelled_inference_ids.mark(id, std::chrono::steady_clock::now(), std::chrono::hours(1));
  EXPECT_TRUE(task::take_cancel_mark(t.app(), "a"));
  EXPECT_FALSE(task::take_cancel_mark(t.app(), "a"));
  EXPECT_FALSE(task::take_cancel_mark(t.app(), "c"));
  EXPECT_EQ(t.state().cancelled_inference_ids.size(), 1u);
  EXPECT_TRUE(t.state().cancelled_inference_ids.contains("b"));
}

}  // namespace
