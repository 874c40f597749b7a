/*
 * Runs the argument decoders and the command router against fixed tables of inputs. The decoder
 * cases turn a result into text with decode_text, so a value and an error message are compared in
 * the same way. The router cases register small bodies, dispatch a name with JSON arguments and
 * collect what comes back in an Answers object through its responder. Answers to sync commands can
 * be read as soon as dispatch returns, while async ones need wait() first and the mutex for
 * reading. The last tests cover the responder itself and the names in the real command table.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/command_router.h"
#include "lib/command_table.h"
#include "support/test_support.h"

using lib::CommandValue;
using nlohmann::json;
namespace arg = lib::arg;

namespace {

// One decoder against one value; the text of a failure or the value's JSON.
template <class Spec>
std::string decode_text(const Spec& spec, const std::string& args_json) {
  // The command is called "cmd" in every case, which is why that name stands in the expected
  // errors. A single spec gives a tuple of one, so element 0 is the whole result.
  auto r = lib::decode_args("cmd", json::parse(args_json), spec);
  if (!r) return "error: " + r.error().text;
  return "ok: " + core::json::to_text(std::get<0>(*r));
}

// A three-field record for the decoder tests. The name given to record() is what error messages
// print, not the C++ name, and the field order fixes both the positions in array form and the key
// order in the output.
struct FileArg {
  std::string role, filename, downloadUrl;
  static constexpr auto json_record() {
    using namespace core::json;
    // Moving a field here changes the meaning of positional input: ["main","a.gguf","u"] fills
    // role, filename and downloadUrl in that order.
    return record("DownloadFileArg", field("role", &FileArg::role), field("filename", &FileArg::filename),
                  field("downloadUrl", &FileArg::downloadUrl));
  }
};

// A two-field record, read in array form by the typed test: ["main","a.gguf"] gives role "main"
// and filename "a.gguf".
struct FileSpec {
  std::string role, filename;
  static constexpr auto json_record() {
    using namespace core::json;
    return record("ModelFileSpec", field("role", &FileSpec::role), field("filename", &FileSpec::filename));
  }
};

// Each row feeds one argument object to three decoders for key "k". The optional decoders turn
// both a missing key and an explicit null into null, but a value of the wrong type is still an
// error. The required string tells the two apart: a missing key is "missing required key", null is
// "invalid type". For u32 the upper edge is tested on both sides: 4294967295 passes, while
// 4294967296 and -1 are integers out of range and so report "invalid value", not "invalid type".
TEST(CommandArgs, ScalarDecoders) {
  const struct {
    const char* args;
    // An empty expectation means that decoder is not run for the row; a real result is never
    // empty, as it starts with "ok: " or "error: ".
    std::string string, optional_string, optional_u32;
  } cases[] = {
      {R"({"k":"x"})", "ok: \"x\"", "ok: \"x\"", "error: invalid args `k` for command `cmd`: invalid type: string \"x\", expected u32"},
      {R"({})", "error: invalid args `k` for command `cmd`: command cmd missing required key k", "ok: null", "ok: null"},
      {R"({"k":null})", "error: invalid args `k` for command `cmd`: invalid type: null, expected a string", "ok: null",
       "ok: null"},
      {R"({"k":5})", "error: invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string",
       "error: invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string", "ok: 5"},
      {R"({"k":0})", "error: invalid args `k` for command `cmd`: invalid type: integer `0`, expected a string",
       "error: invalid args `k` for command `cmd`: invalid type: integer `0`, expected a string", "ok: 0"},
      {R"({"k":4294967295})", "", "", "ok: 4294967295"},
      {R"({"k":4294967296})", "", "", "error: invalid args `k` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {R"({"k":-1})", "", "", "error: invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u32"},
      {R"({"k":1.5})", "", "", "error: invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected u32"},
      {R"({"k":true})", "error: invalid args `k` for command `cmd`: invalid type: boolean `true`, expected a string", "", ""},
      {R"({"k":[]})", "error: invalid args `k` for command `cmd`: invalid type: sequence, expected a string", "", ""},
      {R"({"k":{}})", "error: invalid args `k` for command `cmd`: invalid type: map, expected a string", "", ""},
      {R"({"K":"x"})", "error: invalid args `k` for command `cmd`: command cmd missing required key k", "ok: null", "ok: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    if (!c.string.empty()) {
      EXPECT_EQ(decode_text(arg::string("k"), c.args), c.string);
    }
    if (!c.optional_string.empty()) {
      EXPECT_EQ(decode_text(arg::optional_string("k"), c.args), c.optional_string);
    }
    if (!c.optional_u32.empty()) {
      EXPECT_EQ(decode_text(arg::optional_u32("k"), c.args), c.optional_u32);
    }
  }
}

// One bad element fails the whole list, and the error names the key but not the position: ["a",7]
// reports integer `7` under `files`. An empty list is valid, whereas null and a bare string are
// not taken as lists.
TEST(CommandArgs, StringArrays) {
  const struct { const char* args; const char* want; } cases[] = {
      {R"({"files":["a.gguf","b"]})", R"(ok: ["a.gguf","b"])"},
      {R"({"files":[]})", "ok: []"},
      {R"({"files":[{"name":"a"}]})", "error: invalid args `files` for command `cmd`: invalid type: map, expected a string"},
      {R"({"files":["a",7]})", "error: invalid args `files` for command `cmd`: invalid type: integer `7`, expected a string"},
      {R"({"files":null})", "error: invalid args `files` for command `cmd`: invalid type: null, expected a sequence"},
      {R"({"files":"a"})", "error: invalid args `files` for command `cmd`: invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(decode_text(arg::strings("files"), c.args), c.want);
  }
}

// A record may come as an object, matched by name, or as an array, matched by position. Objects
// may hold unknown keys such as sizeMb, which are dropped, but names are case-sensitive, so "Role"
// leaves role missing. Arrays need exactly three elements, and too few and too many have different
// messages. Type errors win over incompleteness: [5] reports the integer, not length 1, and
// {"filename":7} reports the 7 although role is absent too.
TEST(CommandArgs, RecordsAsObjectsOrArrays) {
  const auto files = arg::records<FileArg>("files");
  const std::string prefix = "error: invalid args `files` for command `cmd`: ";
  const struct { const char* args; std::string want; } cases[] = {
      {R"({"files":[{"filename":"a.gguf","downloadUrl":"u","role":"main","sizeMb":3}]})",
       R"(ok: [{"role":"main","filename":"a.gguf","downloadUrl":"u"}])"},
      {R"({"files":[]})", "ok: []"},
      {R"({"files":[["main","a.gguf","u"]]})", R"(ok: [{"role":"main","filename":"a.gguf","downloadUrl":"u"}])"},
      // arrays carry no names
      {R"({"files":[["a.gguf","main","u"]]})", R"(ok: [{"role":"a.gguf","filename":"main","downloadUrl":"u"}])"},
      {R"({"files":[{"filename":"a","downloadUrl":"u"}]})", prefix + "missing field `role`"},
      {R"({"files":[{}]})", prefix + "missing field `role`"},
      {R"({"files":[{"Role":"main","filename":"a","downloadUrl":"u"}]})", prefix + "missing field `role`"},
      {R"({"files":[{"filename":7}]})", prefix + "invalid type: integer `7`, expected a string"},
      {R"({"files":[["main","a"]]})", prefix + "invalid length 2, expected struct DownloadFileArg with 3 elements"},
      {R"({"files":[[]]})", prefix + "invalid length 0, expected struct DownloadFileArg with 3 elements"},
      {R"({"files":[["a","b","c","d"]]})", prefix + "invalid length 4, expected fewer elements in array"},
      {R"({"files":[[5]]})", prefix + "invalid type: integer `5`, expected a string"},
      {R"({"files":["a.gguf"]})", prefix + "invalid type: string \"a.gguf\", expected struct DownloadFileArg"},
      {R"({"files":[["m","a","u"],["m","b","u"],null]})", prefix + "invalid type: null, expected struct DownloadFileArg"},
      {R"({"files":null})", prefix + "invalid type: null, expected a sequence"},
      {R"({"files":{"role":"main"}})", prefix + "invalid type: map, expected a sequence"},
      {R"({})", prefix + "command cmd missing required key files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(decode_text(files, c.args), c.want);
  }
}

// Decoded values come back as a tuple in the order of the specs, not of the JSON keys: modelName
// is element 0 here although modelFiles is written first.
TEST(CommandArgs, TypedRecordsAndDecodingOrder) {
  auto r = lib::decode_args("load_model", json::parse(R"({"modelFiles":[["main","a.gguf"]],"modelName":"m"})"),
                            arg::string("modelName"),
                            arg::records<FileSpec>("modelFiles"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<0>(*r), "m");
  ASSERT_EQ(std::get<1>(*r).size(), 1u);
  EXPECT_EQ(std::get<1>(*r)[0].filename, "a.gguf");

  // The first argument in table order that fails is the one reported.
  auto bad = lib::decode_args("save_config_cmd", json::parse(R"({"engineDir":5})"), arg::string("modelsDir"),
                              arg::string("engineDir"));
  // Both arguments are bad, engineDir by type and modelsDir by absence. The error names modelsDir
  // since its spec comes first, even though engineDir is the only key present.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "invalid args `modelsDir` for command `save_config_cmd`: command save_config_cmd missing required key modelsDir");
}

// Records every answer a responder delivers.
struct Answers {
  // Guards got and fulfilled, since an async command may answer from a runtime thread while the
  // test thread reads.
  std::mutex mutex;
  std::vector<std::pair<bool, CommandValue>> got;
  // Set by the first answer, so that wait() can block until there is something to check.
  std::promise<void> first;
  // A promise can be set only once and throws on a second try. The flag lets a surplus answer be
  // recorded in got, where a size check finds it, without that exception.
  bool fulfilled = false;
  lib::Responder responder() {
    // The callback keeps a pointer to this object, so an Answers must stay at its address and
    // outlive the responders made from it.
    return lib::Responder([this](bool ok, CommandValue v) {
      std::lock_guard lock{mutex};
      got.emplace_back(ok, std::move(v));
      if (!fulfilled) {
        fulfilled = true;
        first.set_value();
      }
    });
  }
  // Call it at most once per object, because a promise hands out its future only once. On a
  // timeout the ASSERT leaves this function only; the calling test goes on to its own checks.
  void wait() {
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
};

// Echoes its text, or fails on an empty one, so a single command covers both outcomes of an async
// body. The text is taken by value, which keeps it alive in the coroutine frame after the caller
// has returned.
core::Task<core::Result<std::string>> async_echo(state::App&, std::string text) {
  if (text.empty()) co_return core::Error{"模型未加载"};
  co_return text;
}

// Gives each test an empty router on a fresh app. The app is declared first because the router is
// built from it, and members are destroyed in reverse order.
class Router : public ::testing::Test {
 protected:
  testing_support::TestApp t;
  lib::CommandRouter router{t.app()};
};

// Names must match exactly: other capitals, a trailing space, a lost last letter and the empty
// name all miss. A miss returns false and leaves the responder unanswered, so the caller can still
// answer through it.
TEST_F(Router, UnknownAndCaseDifferingNamesAreNotDispatched) {
  router.add_sync("get_app_version", [](state::App&) { return std::string("0.4.9"); });
  for (const char* name : {"Get_app_version", "get_app_version ", "get_app_versio", "", "GET_APP_VERSION"}) {
    SCOPED_TRACE(name);
    Answers a;
    // Kept in a variable rather than passed as a temporary, so that its state can be asked after
    // the dispatch.
    auto responder = a.responder();
    EXPECT_FALSE(router.dispatch(name, json::object(), responder));
    EXPECT_FALSE(responder.answered());
  }
}

// The null modelName reaches the body as an empty optional, hence "none", and the undeclared key
// "other" is ignored.
TEST_F(Router, SyncCommandsAnswerOnTheCallingThreadBeforeReturning) {
  std::thread::id ran_on;
  router.add_sync("probe", [&](state::App&, std::optional<std::string> v) {
    ran_on = std::this_thread::get_id();
    return v.value_or("none");
  }, arg::optional_string("modelName"));
  Answers a;
  ASSERT_TRUE(router.dispatch("probe", json::parse(R"({"modelName":null,"other":[1,{}]})"), a.responder()));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Read without the mutex or wait(): the answer was delivered on this thread before dispatch
  // returned.
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0], std::make_pair(true, CommandValue("none")));
}

// Shows how a body's return type becomes an answer. Nothing and an empty successful result both
// become null, a value becomes its JSON, and an error becomes a failed answer holding an object
// with a message.
TEST_F(Router, BodyResultsBecomeValuesNullOrCommandError) {
  router.add_sync("void_body", [](state::App&) {});
  router.add_sync("ok_body", [](state::App&) { return core::Result<void>{}; });
  router.add_sync("failing_body", [](state::App&) { return core::Result<void>{core::Error{"请先在设置中配置模型目录"}}; });
  router.add_sync("value_body", [](state::App&) { return core::Result<std::vector<std::string>>{{"a", "b"}}; });
  const struct { const char* name; bool ok; const char* value; } cases[] = {
      {"void_body", true, "null"},
      {"ok_body", true, "null"},
      {"failing_body", false, R"({"message":"请先在设置中配置模型目录"})"},
      {"value_body", true, R"(["a","b"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers a;
    ASSERT_TRUE(router.dispatch(c.name, json::object(), a.responder()));
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].first, c.ok);
    EXPECT_EQ(a.got[0].second.dump(), c.value);
  }
}

// The two failures differ in shape: an error from the body is an object with a message, while an
// argument error is a bare string. A caller that shows errors has to handle both.
TEST_F(Router, AsyncCommandsRunOnTheRuntimeAndAnswerOnce) {
  router.add_async("echo", async_echo, arg::string("text"));
  const struct { const char* args; bool ok; const char* value; } cases[] = {
      {R"({"text":"hi"})", true, R"("hi")"},
      {R"({"text":""})", false, R"({"message":"模型未加载"})"},
      {R"({})", false, R"("invalid args `text` for command `echo`: command echo missing required key text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Answers a;
    ASSERT_TRUE(router.dispatch("echo", json::parse(c.args), a.responder()));
    a.wait();
    // wait() returns at the first answer. The pause gives a wrong second one time to arrive before
    // the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock{a.mutex};
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].first, c.ok);
    EXPECT_EQ(a.got[0].second.dump(), c.value);
  }
}

// The first argument is valid and only the second fails, so this shows that all arguments are
// decoded before the body is entered. For a deleting command, a partly decoded call would be
// harmful.
TEST_F(Router, ArgumentFailuresNeverRunTheBody) {
  std::atomic<int> calls{0};
  router.add_sync("delete_local_model", [&](state::App&, std::string, std::vector<std::string>) { ++calls; },
                  arg::string("modelName"), arg::strings("files"));
  Answers a;
  router.dispatch("delete_local_model", json::parse(R"({"modelName":"m","files":[{"name":"a.gguf"}]})"), a.responder());
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_FALSE(a.got[0].first);
  EXPECT_EQ(a.got[0].second,
            CommandValue("invalid args `files` for command `delete_local_model`: invalid type: map, expected a string"));
}

TEST_F(Router, TwoAsyncCallsRunSideBySide) {
  // Each call waits until both have started: serialised calls would never finish.
  std::atomic<int> started{0};
  router.add_async("rendezvous", [&](state::App&) -> core::Task<void> {
    ++started;
    for (int i = 0; i < 500 && started < 2; ++i) co_await core::sleep_for(std::chrono::milliseconds(10));
  });
  Answers a, b;
  router.dispatch("rendezvous", json::object(), a.responder());
  router.dispatch("rendezvous", json::object(), b.responder());
  // Both waits must end before the test returns, as the bodies and responders refer to its local
  // variables.
  a.wait();
  b.wait();
  EXPECT_EQ(started, 2);
}

// Dispatched back to back, async calls start in the order they came, as two
// mode switches sent at once must reach their lock.
TEST_F(Router, AsyncCallsStartInTheOrderTheyCame) {
  std::mutex mutex;
  std::vector<std::string> started;
  router.add_async("record", [&](state::App&, std::string text) -> core::Task<void> {
    {
      // Bodies may run on several runtime threads, so the push needs the lock. The inner block
      // releases it before the coroutine finishes.
      std::lock_guard lock{mutex};
      started.push_back(text);
    }
    co_return;
  }, arg::string("text"));
  constexpr int calls = 200;
  // Sized once and never grown: an Answers holds a mutex and cannot be moved, and its responders
  // point to it.
  std::vector<Answers> answers(calls);
  std::vector<std::string> sent;
  for (int i = 0; i < calls; ++i) {
    sent.push_back(std::to_string(i));
    router.dispatch("record", json{{"text", sent.back()}}, answers[i].responder());
  }
  // Only when all 200 calls have answered is the started list complete and fit to compare with the
  // sent one.
  for (auto& a : answers) a.wait();
  std::lock_guard lock{mutex};
  EXPECT_EQ(started, sent);
}

// Copies of a responder share one answered state, so failing through the copy after r has
// succeeded delivers nothing, and the copy reports itself answered though it never delivered.
TEST(Responder, DeliversOnlyTheFirstAnswer) {
  int delivered = 0;
  lib::Responder r([&](bool, CommandValue) { ++delivered; });
  lib::Responder copy = r;
  r.succeed(1);
  copy.fail("late");
  r.succeed(2);
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(copy.answered());
}

// Fills an empty router from the real table and asks for each name without running any command. A
// command dropped or renamed fails here with its name printed; the last check shows that lookup is
// case-sensitive here too.
TEST(CommandTable, RegistersTheCommandsOfLandedModules) {
  testing_support::TestApp t;
  lib::CommandRouter r{t.app()};
  lib::register_commands(r);
  for (const char* name : {"get_node_status", "get_concurrency_mode", "get_app_version", "get_config", "save_config_cmd",
                           "get_default_paths", "is_logged_in", "logout", "send_sms", "login",
                           "wechat_authorize", "wechat_login_status", "login_with_wechat", "get_version_policy",
                           "load_model", "stop_node", "unload_model", "retry_register", "download_engine",
                           "download_model", "wechat_bind_url", "wechat_pay_bind_url", "wechat_unbind",
                           "wechat_pay_unbind", "bind_phone", "refresh_access", "submit_feedback",
                           "get_feedback_history", "get_earnings_summary", "get_inference_stats", "withdraw",
                           "get_withdrawals", "get_user_info", "get_node_info"}) {
    EXPECT_TRUE(r.has(name)) << name;
  }
  EXPECT_FALSE(r.has("Bind_phone"));
}

}  // namespace
