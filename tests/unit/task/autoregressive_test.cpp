/*
 * Runs the chat task against a scripted engine and compares what goes in with what comes out: the
 * request body and time limit on one side, the streamed pieces and the outcome on the other.
 * run_chat ties these together by building an instance around the fake, running the task to its
 * end and collecting the wire messages and engine requests. The last test skips it, since it needs
 * several runs on one instance to see the calibrator fill up.
 */
#include "task/autoregressive.h"

#include <gtest/gtest.h>

#include "inference/calibrator.h"
#include "node/wire.h"
#include "task/fake_chat_engine.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::chat_instance;
using testing_support::FakeChatEngine;
using testing_support::TestApp;
using testing_support::Wire;

// The optional sampling fields stay unset, so a test can add them and see what changes in the
// body.
task::AutoregressiveTask minimal_task() {
  task::AutoregressiveTask t;
  t.inferenceId = "i-1";
  t.model = "m";
  t.messages = json::parse(R"([{"role":"user","content":"你好"}])");
  t.maxTokens = 0;
  t.temperature = 0.7;
  t.cachePrompt = true;
  t.nKeep = 0;
  return t;
}

// The JSON library sorts object keys, which is why whole bodies can be compared as text. Unset
// options are left out, while zeros, -1 and null messages are sent as they are. enableThinking
// moves into the nested chat_template_kwargs.
TEST(ChatRequestBody, MinimalAndFullForms) {
  auto task = minimal_task();
  EXPECT_EQ(task::build_chat_request_body(task).dump(),
            R"({"cache_prompt":true,"max_tokens":0,"messages":[{"content":"你好","role":"user"}],"model":"m",)"
            R"("n_keep":0,"stream":true,"temperature":0.7,"timings_per_token":false})");
  task.topP = 0.9;
  task.topK = -1;
  task.repeatPenalty = 1.1;
  task.enableThinking = false;
  task.messages = nullptr;
  EXPECT_EQ(task::build_chat_request_body(task).dump(),
            R"({"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":0,"messages":null,)"
            R"("model":"m","n_keep":0,"repeat_penalty":1.1,"stream":true,"temperature":0.7,"timings_per_token":false,)"
            R"("top_k":-1,"top_p":0.9})");
}

// Ten seconds are added to the total, so 300 gives 310 and 0 gives 10; without a total the limit
// is 130.
TEST(ChatTimeLimit, FromTheRemoteInferenceTotal) {
  EXPECT_EQ(task::chat_time_limit(std::nullopt), 130s);
  EXPECT_EQ(task::chat_time_limit(300), 310s);
  EXPECT_EQ(task::chat_time_limit(0), 10s);
}

struct ChatRun {
  task::TaskOutcome outcome;
  std::vector<json> sent;
  std::vector<engine::ChatRequest> requests;
};

ChatRun run_chat(TestApp& t, std::shared_ptr<FakeChatEngine> fake, const task::AutoregressiveTask& task) {
  Wire wire{t};
  auto instance = chat_instance(t, fake);
  auto slot = instance->gate->try_acquire();  // the run frame holds one while the mode runs
  ChatRun run;
  run.outcome = t.run(task::run_chat_task(t.app(), instance, task));
  // Going through text gives plain json values that compare with the literals in the tests.
  for (auto& m : wire.take_parsed()) run.sent.push_back(json::parse(m.dump()));
  run.requests = fake->requests();
  return run;
}

TEST(ChatMode, StreamsNumberedPiecesThenTheClosingOne) {
  TestApp t;
  // These 300 seconds come back as the request's timeout_secs of 310 below.
  t.state().inference_total_sec.set(300);
  auto fake = std::make_shared<FakeChatEngine>();
  fake->deltas = {{"想", true}, {"a", false}, {"b", false}, {"c", false}};
  // The numbers all differ, so a mix-up would show: 7 prompt, 3 cached and 40 completion tokens.
  fake->outcome = {"abc", "想", 12.5, 250.0, 0, 7, 3, 40};
  const auto run = run_chat(t, fake, minimal_task());

  ASSERT_EQ(run.sent.size(), 5u);
  // Indexes start at 1, so the closing piece after four deltas has index 5. The reasoning key is
  // present just on the delta flagged as reasoning, not sent as false on the others.
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(run.sent[i]["index"], i + 1);
    EXPECT_EQ(run.sent[i]["isLast"], false);
    EXPECT_EQ(run.sent[i].contains("reasoning"), i == 0);
  }
  EXPECT_EQ(run.sent[4], json::parse(R"({"index":5,"inferenceId":"i-1","isLast":true,"token":"","type":"token_stream"})"));

  EXPECT_TRUE(run.outcome.success);
  EXPECT_EQ(run.outcome.content, "abc");
  EXPECT_EQ(run.outcome.reasoningContent, "想");
  EXPECT_EQ(run.outcome.promptMs, 12.5);
  EXPECT_EQ(run.outcome.predictedMs, 250.0);
  EXPECT_EQ(run.outcome.promptTokens, 7u);
  EXPECT_EQ(run.outcome.cachedTokens, 3u);
  EXPECT_EQ(run.outcome.completionTokens, 40u);

  ASSERT_EQ(run.requests.size(), 1u);
  EXPECT_EQ(run.requests[0].inference_id, "i-1");
  EXPECT_EQ(run.requests[0].timeout_secs, 310u);
  EXPECT_EQ(run.requests[0].body, task::build_chat_request_body(minimal_task()));
}

// An answer without deltas sends nothing, not even a closing piece, and still succeeds. After a
// failure the five pieces already sent stay without an isLast, and the engine's error text is
// passed on unchanged.
TEST(ChatMode, NoDeltasNoStreamAndABrokenStreamHasNoClosingPiece) {
  TestApp t;
  auto silent = std::make_shared<FakeChatEngine>();
  silent->outcome.completion_tokens = 1;
  const auto quiet = run_chat(t, silent, minimal_task());
  EXPECT_TRUE(quiet.outcome.success);
  EXPECT_TRUE(quiet.sent.empty());
  EXPECT_EQ(quiet.requests[0].timeout_secs, 130u);

  auto broken = std::make_shared<FakeChatEngine>();
  broken->deltas = {{"1", false}, {"2", false}, {"3", false}, {"4", false}, {"5", false}};
  broken->error = "[engine-unhealthy] 引擎连接失败: reset";
  const auto run = run_chat(t, broken, minimal_task());
  EXPECT_FALSE(run.outcome.success);
  EXPECT_EQ(run.outcome.errorMessage, "[engine-unhealthy] 引擎连接失败: reset");
  ASSERT_EQ(run.sent.size(), 5u);
  EXPECT_EQ(run.sent.back()["isLast"], false);
}

// The null pointer replaces the instance's chat engine, so the task fails with a message and no
// exception.
TEST(ChatMode, WithoutAChatEngineNamesTheKind) {
  TestApp t;
  auto instance = chat_instance(t, nullptr);
  const auto outcome = t.run(task::run_chat_task(t.app(), instance, minimal_task()));
  EXPECT_EQ(outcome.errorMessage, "引擎 llama.cpp 不支持自回归推理（模型行引擎类型配错）");
}

// A sample needs at least 32 tokens and at least 100 ms. The first case sits exactly on both
// limits; the other two miss one limit while passing the other by far.
TEST(ChatMode, CalibratorSampleOnlyForALongEnoughAnswer) {
  const struct {
    const char* name;
    std::uint32_t completion_tokens;
    double predicted_ms;
    std::uint32_t samples;  // after three runs
  } cases[] = {
      {"enough", 32, 100.0, 3},
      {"31 tokens", 31, 1000.0, 0},
      {"99.9 ms", 500, 99.9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    auto fake = std::make_shared<FakeChatEngine>();
    fake->deltas = {{"x", false}};
    fake->outcome.completion_tokens = c.completion_tokens;
    fake->outcome.predicted_ms = c.predicted_ms;
    auto instance = chat_instance(t, fake, 4);
    // Two runs in flight: the sample is one stream's speed times two.
    auto mine = instance->gate->try_acquire();
    auto other = instance->gate->try_acquire();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.run(task::run_chat_task(t.app(), instance, minimal_task())).success);
    EXPECT_EQ(inference::calibrator_samples(*instance->calibrator), c.samples);
    if (c.samples) {
      // 32 tokens in 100 ms are 320 per second, times two runs in flight 640. Three equal samples
      // leave the estimate there, with no trace of the instance's starting value of 100.
      EXPECT_DOUBLE_EQ(inference::calibrator_estimate(*instance->calibrator), 640.0);
    }
  }
}

}  // namespace
