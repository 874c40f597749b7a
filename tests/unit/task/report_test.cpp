/*
 * Checks the messages a node sends about a task, from building the JSON to what reaches the
 * connection. The first tests compare built results and token frames as exact text. The later ones
 * send through a TestApp and read a Wire attached to it, with LogCapture showing the log line for
 * each outcome. A result made while no connection exists is held in the app's state, and goes out
 * when send_held_task_results is called, unless age, number or a logout drops it first.
 */
#include "task/report.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json.h"
#include "node/wire.h"
#include "state/app.h"

namespace {

using testing_support::keys_of;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::Wire;

// Compares the dumped text, so key order counts as well as values. The outcome has an error
// message too, and a successful result must leave it out.
TEST(TaskResult, EveryOptionalKeyInSortedOrder) {
  task::TaskOutcome outcome;
  outcome.success = true;
  outcome.content = "答";
  outcome.reasoningContent = "想";
  outcome.outputMediaKey = "out/k.wav";
  outcome.durationSec = 12;
  outcome.promptTokens = 5;
  outcome.cachedTokens = 2;
  outcome.completionTokens = 40;
  outcome.errorMessage = "ignored on success";
  // In order: prompt time, predicted time, run concurrency, queue time and total time. The first
  // two are doubles cut to whole milliseconds, so 1234.9 shows as 1234 and -5.0 as 0.
  task::TaskTimings timings{1234.9, -5.0, 2, 7, 90};
  const auto text = task::build_task_result("i-1", outcome, timings).dump();
  EXPECT_EQ(text,
            R"({"cachedTokens":2,"completionTokens":40,"content":"答","durationSec":12,"inferenceId":"i-1",)"
            R"("outputMediaKey":"out/k.wav","predictedMs":0,"promptMs":1234,"promptTokens":5,"queueMs":7,)"
            R"("reasoningContent":"想","runConcurrency":2,"success":true,"totalMs":90,"type":"task_result"})");
}

// A failed result has both error keys even when the message is empty, so a reader can rely on
// them. With default timings the prompt, predicted and concurrency keys are absent, while queue
// and total time are written as 0.
TEST(TaskResult, FailureCarriesCodeAndMessageEvenWithoutText) {
  task::TaskOutcome outcome;  // success false, no errorMessage
  const auto failed = task::build_task_result("i-2", outcome, {});
  EXPECT_EQ(failed.dump(),
            R"({"cachedTokens":0,"completionTokens":0,"content":"","errorCode":50001,"errorMessage":"",)"
            R"("inferenceId":"i-2","promptTokens":0,"queueMs":0,"success":false,"totalMs":0,"type":"task_result"})");
  // The same outcome turned into a success loses the error keys. Empty content is still written,
  // but reasoning that was never set has no key.
  outcome.success = true;
  const auto ok = task::build_task_result("i-2", outcome, {});
  EXPECT_FALSE(ok.contains("reasoningContent"));
  EXPECT_FALSE(ok.contains("errorCode"));
  EXPECT_EQ(ok["content"], "");
}

// Fractions are cut, not rounded, so 0.999 gives 0. Negative numbers and NaN give 0, and anything
// from 2^64 up gives the largest 64-bit value. 18446744073709549568 is 2^64 - 2048, the last
// double below that limit, and must come through exactly. The limits matter because converting an
// out-of-range double to an integer is undefined in C++.
TEST(TaskResult, WholeMilliseconds) {
  const struct {
    double in;
    std::uint64_t out;
  } cases[] = {
      {1234.9, 1234},
      {-5.0, 0},
      {std::nan(""), 0},
      {0.999, 0},
      {18446744073709549568.0, 18446744073709549568u},
      {18446744073709551616.0, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(task::whole_ms(c.in), c.out);
  }
}

// `isLast` is written even when false, whereas `reasoning` appears only when true.
TEST(TokenStream, ReasoningKeyOnlyWhenTrue) {
  EXPECT_EQ(task::build_token_stream("i", "猫", 3, false, false).dump(),
            R"({"index":3,"inferenceId":"i","isLast":false,"token":"猫","type":"token_stream"})");
  EXPECT_EQ(task::build_token_stream("i", "", 4, true, true).dump(),
            R"({"index":4,"inferenceId":"i","isLast":true,"reasoning":true,"token":"","type":"token_stream"})");
}

// token_stream_text must give the same bytes as building the JSON object and dumping it. The rows
// therefore aim at escaping: quotes, backslashes, control characters, invalid UTF-8 in the token,
// quotes in the id, and the largest 32-bit index.
TEST(TokenStream, TheTextIsWhatTheJsonLibraryWrites) {
  // The zero byte is appended as a char, because a string built from a plain literal would end at
  // it.
  const std::string control = std::string("a\x01\x1f") + '\0' + "z";
  const struct {
    std::string id, token;
    std::uint32_t index;
    bool last, reasoning;
  } cases[] = {
      {"sim-1-abc", "猫", 3, false, false},
      {"i", "", 4, true, true},
      {"i", "quote \" back\\slash \b\f\n\r\t", 1, false, true},
      {"i", control, 7, false, false},
      {"i", "\xe7\x8c", 2, false, false},           // a cut character: replaced, as the library does
      {"id \"quoted\"", "\xff ok", 4294967295u, true, false},
      {"i", "emoji 😀 and \u00e9", 9, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(task::token_stream_text(c.id, c.token, c.index, c.last, c.reasoning),
              core::json::message_text(task::build_token_stream(c.id, c.token, c.index, c.last, c.reasoning)));
  }
}

// A stream's frames are built in storage handed back by the queue: each is
// exactly the frame written on its own, the escaped and replaced ones too.
TEST(TokenStream, ASendersFramesAreExactWhateverStorageTheyReuse) {
  TestApp t;
  Wire wire{t};
  // The old strings are of different lengths, so a short frame may land in a longer buffer and a
  // 120-letter token in one that must grow. Any leftover 'z' or 'w' would show in the comparison
  // below.
  wire.recycle({std::string(200, 'z'), std::string(90, 'w'), "x"});
  const struct {
    std::string token;
    std::uint32_t index;
    bool last, reasoning;
  } frames[] = {
      {"猫", 1, false, false}, {"quote \" and\n", 2, false, true}, {"\xe7\x8c", 3, false, false},
      {std::string(120, 'a'), 4, false, false}, {"", 5, true, false},
  };
  task::TokenStreamSender sender(t.app(), "i-6");
  for (const auto& f : frames) sender.send(f.token, f.index, f.last, f.reasoning);
  const auto sent = wire.take();
  // The counts must agree before the loop uses the same index for both lists.
  ASSERT_EQ(sent.size(), std::size(frames));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_EQ(sent[i], task::token_stream_text("i-6", f.token, f.index, f.last, f.reasoning)) << i;
  }
}

// The JSON library throws on invalid UTF-8 by default, which would cost the whole message. Each of
// the three ways to send must replace the bad bytes with U+FFFD, the bytes EF BF BD, and still
// deliver.
TEST(SendTaskResult, InvalidUtf8FromAnEngineIsReplacedNotLost) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  task::TaskOutcome outcome;
  outcome.success = true;
  outcome.content = "ok\xff\xfe";
  outcome.reasoningContent = "\xc3";
  task::send_task_result(t.app(), "i-3", outcome, {});
  task::send_token_stream(t.app(), "i-3", "\xe7\x8c", 1, false, false);
  task::send_task_failure(t.app(), "i-4", "坏\x80");
  const auto sent = wire.take_parsed();
  ASSERT_EQ(sent.size(), 3u);
  // The bytes FF and FE can never start a character, so each gets its own replacement. The cut
  // character E7 8C in the token below gets just one for its two bytes.
  EXPECT_EQ(sent[0]["content"], "ok\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(sent[0]["reasoningContent"], "\xef\xbf\xbd");
  EXPECT_EQ(sent[1]["token"], "\xef\xbf\xbd");
  EXPECT_EQ(sent[2]["errorMessage"], "坏\xef\xbf\xbd");
  EXPECT_TRUE(logs.contains("TASK_RESULT sent: inference_id=i-3 success=true queue_ms=0 total_ms=0 duration_sec=None"));
}

TEST(SendTaskFailure, HasExactlyTheFailureKeysAndLogsItsLine) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  task::send_task_failure(t.app(), "i-5", "模型 m 未加载或已卸载");
  const auto sent = wire.take_parsed();
  ASSERT_EQ(sent.size(), 1u);
  // The full key list is compared, so an added optional key fails the test as much as a lost one.
  EXPECT_EQ(keys_of(sent[0]), (std::vector<std::string>{"cachedTokens", "completionTokens", "content", "errorCode",
                                                         "errorMessage", "inferenceId", "promptTokens", "queueMs",
                                                         "success", "totalMs", "type"}));
  EXPECT_EQ(sent[0]["errorMessage"], "模型 m 未加载或已卸载");
  EXPECT_TRUE(logs.contains("TASK_RESULT sent: inference_id=i-5 success=false queue_ms=0 total_ms=0 duration_sec=None"));

  task::TaskOutcome with_duration;
  // The duration is logged as `Some(12)` when set and `None` when not, for failed results too.
  with_duration.durationSec = 12;
  Wire again{t};  // the first wire's queue closed with its take
  task::send_task_result(t.app(), "i-6", with_duration, {});
  EXPECT_TRUE(logs.contains("duration_sec=Some(12)"));

  // With the connection gone the result is held, and the log does not call it sent.
  t.state().ws_sender.set(nullptr);
  task::send_task_failure(t.app(), "i-7", "x");
  EXPECT_TRUE(logs.contains("TASK_RESULT held until the node registers again: inference_id=i-7 success=false"));
  EXPECT_FALSE(logs.contains("TASK_RESULT sent: inference_id=i-7"));
}

// Keeps the order of sending, which the tests on held results compare.
std::vector<std::string> ids_of(const std::vector<nlohmann::ordered_json>& sent) {
  std::vector<std::string> ids;
  for (const auto& m : sent) ids.push_back(m["inferenceId"].get<std::string>());
  return ids;
}

TEST(HeldTaskResults, ResultsMadeWithoutAConnectionGoOutOnceInOrderAfterTheRegister) {
  TestApp t;
  LogCapture logs;
  task::TaskOutcome done;
  done.success = true;
  // No Wire exists yet, so this result and the next are held instead of sent.
  task::send_task_result(t.app(), "i-1", done, {});
  task::send_task_failure(t.app(), "i-2", "引擎失败");
  EXPECT_FALSE(logs.contains("TASK_RESULT dropped"));
  EXPECT_TRUE(logs.contains("TASK_RESULT held until the node registers again: inference_id=i-1 success=true"));

  Wire wire{t};
  // A live connection is used at once, so i-3 overtakes the two older results, which wait for the
  // call below. That gives the order i-3, i-1, i-2.
  task::send_task_result(t.app(), "i-3", done, {});  // connected again, before the register
  task::send_held_task_results(t.app());
  EXPECT_EQ(ids_of(wire.take_parsed()), (std::vector<std::string>{"i-3", "i-1", "i-2"}));
  Wire again{t};
  // Sending the held results also removed them, so a second register finds nothing to repeat.
  task::send_held_task_results(t.app());
  EXPECT_TRUE(again.take().empty()) << "each result goes out once";
}

TEST(HeldTaskResults, PastTheirTimeOrTheirNumberTheOldestAreDroppedWithTheWarning) {
  TestApp t;
  LogCapture logs;
  const auto now = std::chrono::steady_clock::now();
  t.state().held_task_results.with([&](std::deque<state::HeldTaskResult>& q) {
    // Put into the queue directly, because a result held through the normal path would carry the
    // current time and could not be an hour old.
    q.push_back({R"({"type":"task_result"})", "stale", true, 5, now - std::chrono::hours(1)});
  });
  // One more than the 1000 results that are kept, so f-0 falls out and f-1 to f-1000 remain. The
  // warnings are checked before anything is sent, so the trimming has to happen while results are
  // being added.
  for (int i = 0; i < 1001; ++i) task::send_task_failure(t.app(), "f-" + std::to_string(i), "x");
  EXPECT_TRUE(logs.contains("TASK_RESULT dropped with the connection (not sent): inference_id=stale success=true total_ms=5"));
  EXPECT_TRUE(logs.contains("TASK_RESULT dropped with the connection (not sent): inference_id=f-0 success=false"));

  Wire wire{t};
  task::send_held_task_results(t.app());
  const auto ids = ids_of(wire.take_parsed());
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids.front(), "f-1");
  EXPECT_EQ(ids.back(), "f-1000");
}

TEST(HeldTaskResults, ALogoutDropsThemWithTheWarning) {
  TestApp t;
  LogCapture logs;
  task::send_task_failure(t.app(), "i-9", "x");
  // Dropping empties the queue as well as warning, so the register that follows sends nothing.
  task::drop_held_task_results(t.app());
  EXPECT_TRUE(logs.contains("TASK_RESULT dropped with the connection (not sent): inference_id=i-9"));
  Wire wire{t};
  task::send_held_task_results(t.app());
  EXPECT_TRUE(wire.take().empty());
}

}  // namespace
