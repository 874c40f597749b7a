/*
 * Exercises the feedback module against a fake platform: the context record, the sending of a
 * feedback and the reading of the history. The fixture points an App at the fake's address, gives
 * it a token and sets a success reply, so a test changes only the state or reply it cares about.
 * It then runs the task to its end and checks the result, the requests the fake recorded, and in
 * places the captured log lines. State and replies stay in force until replaced, so the order of
 * steps inside a test matters.
 */
#include "feedback/feedback.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_platform.h"
#include "support/test_support.h"

namespace {

using testing_support::FakePlatform;
using testing_support::LogCapture;
using testing_support::request_body;
using testing_support::request_line;
using testing_support::TestApp;
using testing_support::boxed;

constexpr const char* feedback_route = "POST /api/feedback";
constexpr const char* node_info_route = "GET /supplier-client/node/info";
constexpr const char* history_route = "GET /api/feedback/history";

class FeedbackTest : public ::testing::Test {
 protected:
  // The App under test is a second one beside the App in `t`, because the platform's address goes
  // in through the settings given to the constructor. It borrows the runtime and folders of `t`.
  FeedbackTest() {
    state::Settings settings = state::Settings::built_in();
    settings.api_base = platform.base();
    app = std::make_unique<state::App>(t.runtime(), settings, t.app().folders());
    // Without a token a submission ends in 未登录 before any request goes out, so the other tests
    // need this line.
    app->state().jwt.set("acc-1");
    platform.answer(feedback_route, 200, R"({"code":0,"data":null})");
  }

  // Drives a task to completion on the runtime of `t` and unwraps the outcome, so tests read like
  // synchronous code.
  template <class T>
  core::Result<T> run(core::Task<core::Result<T>> task) {
    return *t.run(boxed(std::move(task)));
  }

  // The callback stands in for reading the machine's id. A lookup URL with machineId=m-1 therefore
  // shows that the callback was used, and another value that the id came from state.
  core::Result<void> submit(std::string content) {
    return run(feedback::submit_feedback(*app, std::move(content), [](state::App&) { return std::string("m-1"); }));
  }
  // The body of the last feedback sent.
  nlohmann::json last_body() {
    // With nothing sent this gives JSON null, so back() is not called on an empty vector and the
    // caller's comparison fails instead.
    const auto sent = platform.requests(feedback_route);
    if (sent.empty()) return nullptr;
    return nlohmann::json::parse(request_body(sent.back()));
  }

  // Members are destroyed in reverse order, so `app` goes first, while the runtime, the platform
  // and the log capture it works with still exist. Keep it last.
  LogCapture logs;
  TestApp t;
  FakePlatform platform;
  std::unique_ptr<state::App> app;
};

TEST(FeedbackContext, NullsForWhatIsNotKnownKeysSortedAndCompact) {
  TestApp t;
  auto& s = t.state();
  // Unknown values stay in the record as null instead of being left out, so the set of keys is the
  // same in both dumps here.
  EXPECT_EQ(feedback::build_feedback_context(s).dump(),
            R"({"engineBuildNo":null,"engineVersion":null,"gpuBackend":null,"gpuModel":null,"loadedModel":null,)"
            R"("os":"linux","vramMb":null})");

  // An empty model counts as unknown and turns into null, while the memory and backend of the same
  // record are still reported.
  state::GpuInfo gpu;
  gpu.model = "";
  gpu.vramMb = 8192;
  gpu.backend = state::GpuBackend::CudaV12;
  s.gpu_info_cache.set(gpu);
  s.loaded_model.set("sim-chat-q4");
  s.config.with([](config::Config& c) {
    c.engineVersion = "b4000";
    c.engineBuildNo = 4000;
  });
  EXPECT_EQ(feedback::build_feedback_context(s).dump(),
            R"({"engineBuildNo":4000,"engineVersion":"b4000","gpuBackend":"cuda","gpuModel":null,)"
            R"("loadedModel":"sim-chat-q4","os":"linux","vramMb":8192})");

  // The reverse case: the model is known and a memory size of 0 counts as unknown, so vramMb is
  // null and not 0.
  gpu.model = "RTX 4090";
  gpu.vramMb = 0;
  gpu.backend = state::GpuBackend::Cpu;
  s.gpu_info_cache.set(gpu);
  const auto context = feedback::build_feedback_context(s);
  EXPECT_EQ(context["gpuModel"], "RTX 4090");
  EXPECT_EQ(context["gpuBackend"], "cpu");
  EXPECT_TRUE(context["vramMb"].is_null());
}

// Trimming covers the ideographic space U+3000 as well as ASCII blanks, and only at the ends: the
// line break between the two lines of text survives.
TEST_F(FeedbackTest, SendsTheTrimmedContentWithTheRegisteredNodeAndNoLookup) {
  app->state().node_id.set(-5);  // taken as it is, whatever its sign
  ASSERT_TRUE(submit(" \t\n\u3000 第一行\n第二行 \r\n"));
  // A node id already in state makes the lookup needless, so the node info route must have seen no
  // request.
  EXPECT_TRUE(platform.requests(node_info_route).empty());
  const auto sent = platform.requests(feedback_route);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_line(sent[0]), "POST /api/feedback HTTP/1.1");
  // The context travels as a string holding JSON text, not as a nested object, hence the dump()
  // before it goes into the expected body.
  const auto context = feedback::build_feedback_context(app->state()).dump();
  EXPECT_EQ(request_body(sent[0]), nlohmann::json({{"clientVersion", "0.4.9"},
                                                   {"content", "第一行\n第二行"},
                                                   {"context", context},
                                                   {"nodeId", -5},
                                                   {"role", "supplier"}})
                                       .dump());
  EXPECT_TRUE(logs.contains("反馈已提交, nodeId=Some(-5)"));

  // Content that is blank throughout is still sent, as an empty string; there is no local refusal.
  ASSERT_TRUE(submit(" \n "));
  EXPECT_EQ(last_body()["content"], "");
}

TEST_F(FeedbackTest, WithoutANodeItAsksThePlatformAndNeverStopsOnIt) {
  // Only a positive number read from the reply ends up in the body. 0, -1, a missing field and
  // null data give null without a log line, while a missing record or an unreadable reply gives
  // null plus a line saying so. In no case does the submission itself fail.
  const struct {
    const char* name;
    int status;
    std::string reply;
    nlohmann::json want;
    const char* lookup_line;  // the lookup's own log line, or nullptr
  } cases[] = {
      {"a node", 200, R"({"code":0,"data":{"nodeId":42,"status":"online"}})", 42, nullptr},
      {"node id 0", 200, R"({"code":0,"data":{"nodeId":0}})", nullptr, nullptr},
      {"negative", 200, R"({"code":0,"data":{"nodeId":-1}})", nullptr, nullptr},
      {"data null", 200, R"({"code":0,"data":null})", nullptr, nullptr},
      {"no nodeId", 200, R"({"code":0,"data":{"status":"online"}})", nullptr, nullptr},
      {"no record", 200, R"({"code":40400,"message":"not found"})", nullptr, "本机无节点记录，反馈不带 nodeId"},
      {"unreadable", 200, R"({"code":0,"data":{"nodeId":"42"}})", nullptr,
       "node/info 查询失败，反馈不带 nodeId: 响应解析失败: error decoding response body"},
      {"server error", 500, "oops", nullptr,
       "node/info 查询失败，反馈不带 nodeId: 响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.answer(node_info_route, c.status, c.reply);
    // Logs pile up over the loop, so the count taken here marks where this case's lines start.
    // Comparing everything after it also catches extra lines.
    const auto before = logs.lines();
    ASSERT_TRUE(submit("hi"));
    EXPECT_EQ(last_body()["nodeId"], c.want);
    EXPECT_EQ(request_line(platform.requests(node_info_route).back()),
              "GET /supplier-client/node/info?machineId=m-1 HTTP/1.1");
    std::vector<std::string> want_lines;
    if (c.lookup_line) want_lines.emplace_back(c.lookup_line);
    // 42 is the only id the table expects, which is why it can be written out here.
    want_lines.push_back(c.want.is_null() ? "反馈已提交, nodeId=None" : "反馈已提交, nodeId=Some(42)");
    const auto after = logs.lines();
    EXPECT_EQ(std::vector<std::string>(after.begin() + before.size(), after.end()), want_lines);
  }
  // The id obtained through the callback is used for the request but not stored in state.
  EXPECT_EQ(app->state().machine_id.get(), std::nullopt);

  // An id already in state wins over the callback, which would have given m-1.
  app->state().machine_id.set("cached-9");
  ASSERT_TRUE(submit("hi"));
  EXPECT_EQ(request_line(platform.requests(node_info_route).back()),
            "GET /supplier-client/node/info?machineId=cached-9 HTTP/1.1");
}

TEST_F(FeedbackTest, SubmissionFailuresAreTheirTexts) {
  app->state().node_id.set(1);
  // An empty message is passed on as it is, and only an absent one is replaced by the default
  // text. The last reply repeats a key, which counts as a decoding error although its code is 0.
  const struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"code":42900,"message":"太频繁"})", "太频繁"},
      {R"({"code":42900,"message":""})", ""},
      {R"({"code":42900})", "提交失败"},
      {R"({"code":0,"code":0})", "响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    platform.answer(feedback_route, 200, c.reply);
    auto r = submit("hi");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
  EXPECT_FALSE(logs.contains("反馈已提交"));

  // With the token and node id both gone, the lookup is tried first and fails, which is only
  // logged; the submission then fails with the same text, and that one is returned.
  app->state().jwt.set(std::nullopt);
  app->state().node_id.set(std::nullopt);
  // Counts requests on all routes, so the equality below rules out a lookup request as well as a
  // submission.
  const auto before = platform.requests().size();
  auto r = submit("hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未登录");
  EXPECT_EQ(platform.requests().size(), before);
  EXPECT_TRUE(logs.contains("node/info 查询失败，反馈不带 nodeId: 未登录"));
}

TEST_F(FeedbackTest, HistoryIsTheListAsReceivedOrFailsWhole) {
  // Entries keep the order received, absent optional fields become null and unknown ones such as x
  // are dropped. Null or absent data is an empty list, but one entry without createdAt, or with a
  // number as productCode, fails the whole list.
  const struct {
    std::string reply;
    std::optional<std::string> want;  // the page's form, or the error text
    bool ok;
  } cases[] = {
      {R"({"code":0,"data":[{"content":"b","createdAt":"2026-12-15T10:00:00Z","x":1},)"
       R"({"content":"a","productCode":"chat","clientVersion":"0.4.8","createdAt":"t0"}]})",
       R"([{"content":"b","productCode":null,"clientVersion":null,"createdAt":"2026-12-15T10:00:00Z"},)"
       R"({"content":"a","productCode":"chat","clientVersion":"0.4.8","createdAt":"t0"}])",
       true},
      {R"({"code":0,"data":null})", "[]", true},
      {R"({"code":0})", "[]", true},
      {R"({"code":0,"data":[{"content":"a"}]})", "响应解析失败: error decoding response body", false},
      {R"({"code":0,"data":[{"content":"a","createdAt":"t","productCode":7}]})",
       "响应解析失败: error decoding response body", false},
      {R"({"code":50000})", "获取反馈记录失败", false},
      {R"({"code":50000,"message":"忙"})", "忙", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    platform.answer(history_route, 200, c.reply);
    auto r = run(feedback::get_feedback_history(*app));
    // Must be an ASSERT: the next line picks between value and error by `r`, and `want` means
    // something else in each case.
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(r ? feedback::to_json(*r).dump() : r.error().text, c.want);
  }
}

}  // namespace
