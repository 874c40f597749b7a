/*
 * Checks the short trial request sent to an engine to see whether it answers, and how the outcome
 * is measured and reported. The first tests feed text into the stream counter directly, with
 * made-up times, to fix what counts as a token and how speed is worked out. The later ones run the
 * whole probe against a loopback server or a scripted decision engine. They then compare the
 * places a result goes: the instance's own flag and figures, the app-wide latest result, the event
 * for the page, and the log.
 */
#include "engine/selftest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using engine::ChatProbeCounter;
using testing_support::LogCapture;
using testing_support::LoopbackServer;
using testing_support::RawReply;
using testing_support::TestApp;

namespace {

using testing_support::sse_head;

// TestApp::run needs a default-constructible result.
template <class T>
core::Task<std::optional<core::Result<T>>> wrapped(core::Task<core::Result<T>> task) {
  // The optional is filled whenever the task returns, with a value or an error, so callers take
  // the result out with * and no check.
  co_return co_await std::move(task);
}

using Clock = ChatProbeCounter::Clock;

// The nested braces build an array holding one object, so "a" becomes data:
// {"choices":[{"delta":{"content":"a"}}]}. The blank line ends the event.
std::string content_event(const std::string& text) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

TEST(ChatProbeCounter, CountsTokenEventsOnly) {
  struct Case {
    std::string name;
    std::string stream;
    std::uint32_t tokens;
  };
  // A line counts once its line feed has arrived and its first choice carries text, whether
  // content or reasoning, even if empty; null does not count. In the broken JSON case the line
  // feed ends the damaged line, so the next one is still read and gives 1.
  const std::vector<Case> cases = {
      {"done only", "data: [DONE]\n\n", 0},
      {"empty content counts", "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n", 1},
      {"reasoning counts", "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n", 1},
      {"null content and no reasoning", "data: {\"choices\":[{\"delta\":{\"content\":null,\"role\":\"assistant\"}}]}\n", 0},
      {"broken json skipped, stream goes on", "data: {\"choices\":[{\"del\ndata: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", 1},
      {"crlf and padding", "  data:  {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}  \r\n", 1},
      {"no line feed after the last line", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", 0},
      {"not a data line", "event: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", 0},
      {"only the first choice", "data: {\"choices\":[{\"delta\":{}},{\"delta\":{\"content\":\"a\"}}]}\n", 0},
  };
  for (const auto& c : cases) {
    ChatProbeCounter counter;
    counter.feed(c.stream, Clock::now());
    EXPECT_EQ(counter.tokens(), c.tokens) << c.name;
  }
}

TEST(ChatProbeCounter, LinesSplitAcrossPiecesAreWhole) {
  ChatProbeCounter counter;
  const std::string event = content_event("猫");
  const auto t = Clock::now();
  // The first two pieces, 20 and 13 bytes long, hold no line feed. The counter has to keep the
  // unfinished line between calls and may parse it only after the last piece.
  counter.feed(event.substr(0, 20), t);
  counter.feed(event.substr(20, 13), t);  // cuts through the multi-byte character
  counter.feed(event.substr(33), t);
  EXPECT_EQ(counter.tokens(), 1u);
}

TEST(ChatProbeCounter, TimingsAndSpeed) {
  const auto head = Clock::now();
  {
    // Without a token there is no first-token time, so the total duration of 40 ms stands in and
    // ok stays false.
    ChatProbeCounter none;
    none.feed("data: [DONE]\n", head + 5ms);
    const auto r = none.finish(head, head + 40ms);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.firstTokenMs, 40u);
    EXPECT_EQ(r.tokPerSec, 0.0);
  }
  {
    // The first-token time runs from head to the token, 25 ms, not to the finish at 30 ms. One
    // token has no interval after it, so the speed is 0 although the probe passed.
    ChatProbeCounter one;
    one.feed(content_event("a"), head + 25ms);
    const auto r = one.finish(head, head + 30ms);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.firstTokenMs, 25u);
    EXPECT_EQ(r.tokPerSec, 0.0);
  }
  {
    // Speed counts the tokens after the first over the time between first and last: 1 token in 600
    // - 100 = 500 ms makes 2.0 per second. The finish time of 700 ms plays no part.
    ChatProbeCounter two;
    two.feed(content_event("a"), head + 100ms);
    two.feed(content_event("b"), head + 600ms);
    EXPECT_DOUBLE_EQ(two.finish(head, head + 700ms).tokPerSec, 2.0);
  }
  {
    // Both tokens share one time, so the span is zero. The expected 1000.0 equals one token in 1
    // ms, a finite number where a plain division would give infinity.
    ChatProbeCounter same_instant;
    same_instant.feed(content_event("a") + content_event("b"), head);
    EXPECT_DOUBLE_EQ(same_instant.finish(head, head).tokPerSec, 1000.0);
  }
}

TEST(SelfProbe, TimeLimitsByKind) {
  EXPECT_EQ(engine::self_probe_time_limit(engine::EngineKind::crispasr), 180s);
  EXPECT_EQ(engine::self_probe_time_limit(engine::EngineKind::sd_cpp), 360s);
  for (auto kind : {engine::EngineKind::llama, engine::EngineKind::audiocpp, engine::EngineKind::rapidocr}) {
    EXPECT_EQ(engine::self_probe_time_limit(kind), 10s);
  }
}

// Builds an instance without starting an engine; whatever listens on the given port plays that
// part. The model name also gives the name of its main file, so "m" becomes m.gguf.
engine::InstancePtr llama_instance(TestApp& t, std::uint16_t port, std::string model = "m") {
  auto built = engine::build_instance(t.app(), model, engine::EngineKind::llama, port, {{model + ".gguf", "main"}}, 1,
                                      1, 10.0, 0.3, 5.0, 5.0);
  EXPECT_TRUE(built.has_value());
  return *built;
}

// Searches from the newest event back and returns a copy, since the list is local to this
// function. Empty if no event of that name was sent.
std::optional<TestApp::Event> last_event(const TestApp& t, const std::string& name) {
  const auto events = t.events();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name == name) return *it;
  }
  return std::nullopt;
}

TEST(SelfProbe, ChatProbeSendsTheFixedRequestAndAnnouncesTheResult) {
  // Two content events are the fewest that give a speed above 0, which the last check of this test
  // needs.
  LoopbackServer server([](const std::string&) {
    return RawReply{{sse_head, content_event("Cat"), content_event("."), "data: [DONE]\n\n"}, 20ms, true};
  });
  TestApp t;
  auto instance = llama_instance(t, server.port());
  // Set beforehand so that the check below proves a passing probe clears the flag; from a false
  // start it would hold even if nothing touched it.
  instance->self_probe_failed.store(true);
  // The probe takes its key from the instance's process slot, and the server should receive it as
  // a bearer token.
  instance->process->set_access_key("probe-key");
  t.run(engine::run_self_probe(t.app(), instance));

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(testing_support::request_line(request), "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(testing_support::header_value(request, "Content-Type"), "application/json");
  EXPECT_EQ(testing_support::header_value(request, "Authorization"), "Bearer probe-key");
  // Compared as parsed JSON, so the order of keys and the spacing in the body do not matter.
  EXPECT_EQ(nlohmann::json::parse(testing_support::request_body(request)),
            (nlohmann::json{{"max_tokens", 16},
                            {"messages", {{{"content", "将下面的词翻译成英语：猫"}, {"role", "user"}}}},
                            {"stream", true},
                            {"temperature", 0.0}}));

  EXPECT_FALSE(instance->self_probe_failed.load());
  const auto stored = t.state().self_probe_result.get();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->ok);
  const auto event = last_event(t, "self-probe-finished");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload["model"], "m");
  EXPECT_EQ(event->payload["ok"], true);
  // Event and stored result must carry the same figure, so a page that listens and one that reads
  // the state later agree.
  EXPECT_EQ(event->payload["firstTokenMs"], stored->firstTokenMs);
  EXPECT_GT(event->payload["tokPerSec"].get<double>(), 0.0);
}

TEST(SelfProbe, FailuresGiveTheFailingResultAndOneWarning) {
  struct Case {
    std::string name;
    RawReply reply;
    std::string warning;  // empty: a result without a warning
  };
  // The first two requests are refused by status, and each leaves a warning. The third is answered
  // properly but holds no token: the result is still a failure, yet nothing went wrong with the
  // request, so there is no warning.
  const std::vector<Case> cases = {
      {"status 500", LoopbackServer::reply(500, "{\"error\":{}}"),
       "self probe failed: engine=llama_cpp model=m: llama-server HTTP 500 Internal Server Error"},
      {"a refused key", LoopbackServer::reply(401, R"({"error":{"code":401,"message":"Invalid API Key"}})"),
       "self probe failed: engine=llama_cpp model=m: llama-server 拒绝了本机的访问密钥（HTTP 401 Unauthorized）"},
      {"done only", RawReply{{sse_head, "data: [DONE]\n\n"}, 0ms, true}, ""},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const std::string&) { return c.reply; });
    TestApp t;
    LogCapture log;
    auto instance = llama_instance(t, server.port());
    t.run(engine::run_self_probe(t.app(), instance));
    EXPECT_TRUE(instance->self_probe_failed.load()) << c.name;
    EXPECT_FALSE(t.state().self_probe_result.get()->ok) << c.name;
    if (c.warning.empty()) {
      EXPECT_FALSE(log.contains("self probe failed")) << c.name;
    } else {
      EXPECT_TRUE(log.contains(c.warning)) << c.name;
    }
    // Logged for failures too, so each probe leaves a closing line whatever its outcome.
    EXPECT_TRUE(log.contains("self probe done in")) << c.name;
    const auto event = last_event(t, "self-probe-finished");
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->payload["ok"], false) << c.name;
    EXPECT_EQ(event->payload["tokPerSec"], 0.0) << c.name;
  }
}

TEST(SelfProbe, UnreachableEngineFailsTheRequest) {
  TestApp t;
  LogCapture log;
  // The server picks the port and is gone at the end of the block, which leaves a port number
  // where the connection should be refused.
  std::uint16_t port = 0;
  {
    LoopbackServer gone([](const std::string&) { return LoopbackServer::reply(200, ""); });
    port = gone.port();
  }
  auto instance = llama_instance(t, port);
  t.run(engine::run_self_probe(t.app(), instance));
  EXPECT_TRUE(instance->self_probe_failed.load());
  // Only the fixed part is compared, because the reason after "request: " comes from the failed
  // connection.
  EXPECT_TRUE(log.contains("self probe failed: engine=llama_cpp model=m: request: "));
}

// Stands in for an engine that answers decision questions: it gives back the prepared answer or
// error and keeps the request, so the test can check both directions.
class ScriptedDecision final : public engine::DecisionEngine {
 public:
  explicit ScriptedDecision(core::Result<std::string> answer) : answer_(std::move(answer)) {}
  engine::Pending<engine::DecisionOutcome> decide(engine::DecisionRequest request) override {
    // Moved into a member because the parameter ends with the coroutine, while the test reads the
    // request afterwards.
    seen = std::move(request);
    if (!answer_) co_return answer_.error();
    engine::DecisionOutcome outcome;
    outcome.content = *answer_;
    co_return outcome;
  }
  engine::DecisionRequest seen;

 private:
  core::Result<std::string> answer_;
};

TEST(SelfProbe, DecisionProbeChecksTheProbeAnswer) {
  struct Case {
    core::Result<std::string> answer;
    std::string error;  // empty: passes
  };
  // Both ends of the range 0 to 1 are accepted, and 1.0001 is already too much. The value has to
  // be a JSON number: the string "0.5" is treated like a missing one. An error from the engine
  // itself is passed on behind "decide: ".
  const std::vector<Case> cases = {
      {std::string(R"({"probe":{"noul":0}})"), ""},
      {std::string(R"({"probe":{"noul":1}})"), ""},
      {std::string(R"({"probe":{"noul":0.25}})"), ""},
      {std::string(R"({"probe":{"noul":1.0001}})"), "noul out of range: 1.0001"},
      {std::string(R"({"probe":{"noul":-0.5}})"), "noul out of range: -0.5"},
      {std::string(R"({"other":{}})"), "answers missing probe.noul"},
      {std::string(R"({"probe":{"noul":"0.5"}})"), "answers missing probe.noul"},
      {std::string("not json"), "answers not json: "},
      {core::Error{"readout failed"}, "decide: readout failed"},
  };
  for (const auto& c : cases) {
    TestApp t;
    auto instance = llama_instance(t, 1);
    auto decision = std::make_shared<ScriptedDecision>(c.answer);
    // With the autoregressive engine taken away and a decision engine put in, the probe goes
    // through decide() and not to a chat endpoint.
    instance->autoregressive.reset();
    instance->decision = decision;
    auto result = *t.run(wrapped(engine::self_probe_engine(t.app(), instance)));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_TRUE(result->ok);
    } else {
      ASSERT_FALSE(result.has_value()) << c.error;
      // Compared by prefix, since the "not json" case goes on with the parser's own message.
      EXPECT_TRUE(result.error().text.starts_with(c.error)) << result.error().text;
    }
    EXPECT_EQ(decision->seen.state, (nlohmann::json{{"probe", 1}}));
    ASSERT_EQ(decision->seen.questions.count("probe"), 1u);
    EXPECT_EQ(decision->seen.questions.at("probe").type, "noul");
    EXPECT_EQ(decision->seen.questions.at("probe").instructions, nlohmann::json("Is the probe state healthy?"));
    // The same 10 seconds that the time limit test expects for the llama kind.
    EXPECT_EQ(decision->seen.timeout_secs, 10u);
  }
}

TEST(SelfProbe, KindsWithoutTheirCapabilityFailAtOnce) {
  TestApp t;
  struct Case {
    engine::EngineKind kind;
    std::string error;
  };
  // None of these instances has the engine object its kind is probed through, so the error has to
  // come back before any request could be made; no server is set up here.
  for (const auto& c : std::vector<Case>{{engine::EngineKind::audiocpp, "实例无合成能力"},
                                         {engine::EngineKind::sd_cpp, "实例无合成能力"},
                                         {engine::EngineKind::crispasr, "实例无感知能力"}}) {
    // Built by hand: a crispasr build always carries its engine object.
    auto bare = std::make_shared<engine::EngineInstance>();
    bare->model_name = "x";
    bare->kind = c.kind;
    auto result = *t.run(wrapped(engine::self_probe_engine(t.app(), bare)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
  }
}

TEST(SelfProbe, TheLatestProbeWins) {
  LoopbackServer good([](const std::string&) { return RawReply{{sse_head, content_event("a")}, 0ms, true}; });
  LoopbackServer bad([](const std::string&) { return LoopbackServer::reply(503, "{}"); });
  TestApp t;
  auto first = llama_instance(t, good.port(), "first");
  auto second = llama_instance(t, bad.port(), "second");
  // Order matters: the passing probe runs first, so the app-wide result must have been overwritten
  // by the failing one.
  t.run(engine::run_self_probe(t.app(), first));
  t.run(engine::run_self_probe(t.app(), second));
  EXPECT_FALSE(t.state().self_probe_result.get()->ok);
  EXPECT_FALSE(first->self_probe_failed.load());
  EXPECT_TRUE(second->self_probe_failed.load());
  // Each model keeps its own figures for a page that opens later.
  ASSERT_TRUE(first->checks.get().self_probe);
  EXPECT_TRUE(first->checks.get().self_probe->ok);
  ASSERT_TRUE(second->checks.get().self_probe);
  EXPECT_FALSE(second->checks.get().self_probe->ok);
}

}  // namespace
