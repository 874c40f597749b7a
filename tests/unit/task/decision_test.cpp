/*
 * Checks the decision task with a scripted engine in place of a real one. One instance is used for
 * a success, an empty question map, a cancel, an engine error and a missing engine in turn, so the
 * order of the steps matters: the mark set for one step has to be used up before the next can
 * reach the engine. The timeout rule is tested by itself.
 */
#include "task/decision.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using nlohmann::json;
using testing_support::TestApp;

// Answers every request with its script and keeps what it was asked.
class ScriptedDecisionEngine final : public engine::DecisionEngine {
 public:
  // Read anew at each call, so a test can swap in an error between two runs on the same instance.
  core::Result<engine::DecisionOutcome> answer = engine::DecisionOutcome{12.5, R"({"q":{"noul":0.5,"type":"noul"}})", 7};
  std::vector<engine::DecisionRequest> requests;

  engine::Pending<engine::DecisionOutcome> decide(engine::DecisionRequest request) override {
    requests.push_back(std::move(request));
    co_return answer;
  }
};

// A llama instance is built as usual, then its chat engine is removed and the decision engine put
// in, so a decision is the one thing it can answer.
engine::InstancePtr decision_mode_instance(TestApp& t, std::shared_ptr<engine::DecisionEngine> engine) {
  auto built = engine::build_instance(t.app(), "m", engine::EngineKind::llama, 41000, {{"m.gguf", "main"}}, 1, 1, 0,
                                      0.3, 20.0, 10.0);
  if (!built) throw std::runtime_error(built.error().text);
  (*built)->autoregressive = nullptr;
  (*built)->decision = std::move(engine);
  return *built;
}

// The id is the same for every task made here, which lets a mark on "d-1" hit a later run.
task::DecisionTask decision_mode_task(bool with_question = true) {
  task::DecisionTask task;
  task.inferenceId = "d-1";
  task.model = "m";
  task.state = json{{"s", 1}};
  if (with_question) task.questions["q"] = engine::DecisionQuestionSpec{"noul", std::nullopt, std::nullopt};
  return task;
}

task::TaskOutcome run_decision(TestApp& t, engine::InstancePtr instance, const task::DecisionTask& task) {
  return t.run(task::run_decision_task(t.app(), std::move(instance), task));
}

TEST(DecisionTaskMode, ChecksInOrderAndMapsTheAnswers) {
  TestApp t;
  auto fake = std::make_shared<ScriptedDecisionEngine>();
  auto instance = decision_mode_instance(t, fake);

  auto ok = run_decision(t, instance, decision_mode_task());
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.promptMs, 12.5);
  EXPECT_EQ(ok.content, R"({"q":{"noul":0.5,"type":"noul"}})");
  EXPECT_EQ(ok.promptTokens, 7u);
  // A decision reports no generation time: the field stays unset and is not zero.
  EXPECT_EQ(ok.predictedMs, std::nullopt);
  ASSERT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(fake->requests[0].timeout_secs, 330u);  // no launch parameters fetched: unset
  EXPECT_EQ(fake->requests[0].state, json({{"s", 1}}));

  // An empty map fails before the mark is looked at, so the mark stays.
  t.state().cancelled_inference_ids.mark("d-1", std::chrono::steady_clock::now(), std::chrono::hours(1));
  auto empty = run_decision(t, instance, decision_mode_task(false));
  EXPECT_EQ(empty.errorMessage, "TASK questions 为空（至少一题）");
  // This run takes the mark away; otherwise the next one, with the same id, would end as cancelled
  // too.
  auto cancelled = run_decision(t, instance, decision_mode_task());
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(cancelled.errorMessage, "task cancelled");
  EXPECT_EQ(fake->requests.size(), 1u) << "a cancelled task never reaches the engine";

  // The engine's text is kept whole behind a prefix that names the step.
  fake->answer = core::Error{"[engine-unhealthy] 引擎连接失败: refused"};
  auto failed = run_decision(t, instance, decision_mode_task());
  EXPECT_EQ(failed.errorMessage, "决策读出失败: [engine-unhealthy] 引擎连接失败: refused");

  // The instance is shared, so clearing the engine here is seen by the next run.
  instance->decision = nullptr;
  auto unserved = run_decision(t, instance, decision_mode_task());
  EXPECT_EQ(unserved.errorMessage, "引擎 llama.cpp 不支持决策读出（模型行引擎类型配错）");
}

// Zero and below count as unset and give 330 seconds. Any other tested value gets 30 added: 1
// gives 31, 120 gives 150.
TEST(DecisionTaskMode, TimeoutFromTheLaunchParameters) {
  EXPECT_EQ(task::decision_timeout_secs(-1), 330u);
  EXPECT_EQ(task::decision_timeout_secs(0), 330u);
  EXPECT_EQ(task::decision_timeout_secs(1), 31u);
  EXPECT_EQ(task::decision_timeout_secs(120), 150u);
}

}  // namespace
