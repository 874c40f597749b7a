/*
 * Checks how the launch parameters of a model are decoded from a reply, kept under the model's
 * name and read back. One test hands JSON straight to the decoder. The fixture tests script a
 * reply, run the fetch to its end and then read the numbers and the engine options through two
 * separate getters. A successful fetch replaces both parts of a model's entry, and a failed one
 * leaves both as they were, so order matters: what a getter returns depends on the last fetch that
 * succeeded for that name.
 */
#include "earnings/launch_params.h"

#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace {

using testing_support::ok_envelope;

using testing_support::LogCapture;
using testing_support::PlatformApp;
using Options = std::map<std::string, std::string>;

// Replies are scripted under the bare path, while the recorded targets carry the method and the
// query string too.
constexpr const char* path = "/supplier-client/model-launch-config";
// tIdle and tFull are required, as two cases below show; the optional keys are left out so that
// their defaults can be seen.
constexpr const char* minimal = R"({"ctxPerRequest":4096,"productCode":"chat","tIdle":20,"tFull":12.5})";

// Splices `extra` in front of the closing brace, so it must be one or more whole "key":value pairs
// without a trailing comma; an empty string would leave invalid JSON. Naming a key of the base
// text yields that key twice, which the "key twice" case relies on.
std::string with(const std::string& extra) {
  return std::string(R"({"ctxPerRequest":4096,"productCode":"chat","tIdle":20,"tFull":12.5,)") + extra + "}";
}
TEST(ModelLaunchConfigRecord, ReadsByItsRules) {
  // Engine options map text to text: null for the whole map is accepted, but null or a number as a
  // value is not, and ubatchPerRequest takes no null at all. 2147483648 is 2^31, one more than a
  // signed 32-bit integer holds. 2048.0 is refused although it is a whole number. Undeclared keys
  // are ignored, while a repeated declared key fails the record.
  const struct {
    const char* name;
    std::string data;
    bool readable;
  } cases[] = {
      {"minimal", minimal, true},
      {"engine option as number", with(R"("engineParams":{"steps":20})"), false},
      {"engine option as text", with(R"("engineParams":{"steps":"20"})"), true},
      {"engine options null", with(R"("engineParams":null)"), true},
      {"option value null", with(R"("engineParams":{"steps":null})"), false},
      {"ubatch null", with(R"("ubatchPerRequest":null)"), false},
      {"ctx as float", R"({"ctxPerRequest":2048.0,"productCode":"chat","tIdle":20,"tFull":12.5})", false},
      {"ctx negative", R"({"ctxPerRequest":-1,"productCode":"chat","tIdle":20,"tFull":12.5})", false},
      {"signed beyond 32 bits", with(R"("textChunkSize":2147483648)"), false},
      {"no tFull", R"({"ctxPerRequest":1,"productCode":"chat","tIdle":20})", false},
      {"no tIdle", R"({"ctxPerRequest":1,"productCode":"chat","tFull":20})", false},
      {"key twice", with(R"("tIdle":3)"), false},
      {"undeclared keys", with(R"("future":{"a":[null]})"), true},
      {"data a string", R"("x")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(api::read_api_response<earnings::ModelLaunchConfig>(ok_envelope(c.data))), c.readable);
  }
}

class LaunchParamsTest : public ::testing::Test {
 protected:
  // The model name is both the query value sent and the key the getters are later asked for, so
  // use the same text in both places.
  core::Result<void> fetch(const std::string& model) {
    return p.run(earnings::fetch_model_launch_config(p.app(), model));
  }
  // Declared before the app, so it is constructed first and destroyed last, and capturing spans
  // the app's whole life.
  LogCapture logs;
  PlatformApp p;
};

TEST_F(LaunchParamsTest, MinimalReplyStoresDefaultsAndAnEmptyRecipe) {
  p.platform.reply(path, ok_envelope(minimal));
  ASSERT_TRUE(fetch("m"));
  // Starts from the defaults and sets just the four received values; comparing the whole struct
  // then checks the defaults of the remaining fields too.
  state::ModelLaunchParams want;
  want.tIdle = 20.0;
  want.tFull = 12.5;
  want.ctxPerRequest = 4096;
  want.product = state::ProductKind::chat;
  EXPECT_EQ(earnings::get_model_launch_params(p.app(), "m"), want);
  // An empty map, not nullopt: the model was fetched and has no options. The last test shows
  // nullopt for a name without an entry.
  EXPECT_EQ(earnings::get_model_engine_params(p.app(), "m"), Options{});
  EXPECT_EQ(p.platform.targets().back(), "GET /supplier-client/model-launch-config?model=m");
}

TEST_F(LaunchParamsTest, FullReplyAndALaterFetchWithoutRecipeReplacesBoth) {
  // "steps" appears twice inside engineParams and the later value "30" wins, unlike a repeated
  // declared key, which fails. The 0 for perceptionMediaMaxMb must come back as 0 and not be taken
  // for an absent value.
  p.platform.reply(path, ok_envelope(with(R"("ubatchPerRequest":512,"textChunkSize":200,"rapidocrWorkers":3,)"
                                 R"("perceptionMediaMaxMb":0,"inferenceTimeoutSec":90,)"
                                 R"("engineParams":{"steps":"20","steps":"30","cfgScale":"7"})")));
  ASSERT_TRUE(fetch("sd/x"));
  const auto got = earnings::get_model_launch_params(p.app(), "sd/x");
  EXPECT_EQ(got.ubatchPerRequest, 512);
  EXPECT_EQ(got.textChunkSize, 200);
  EXPECT_EQ(got.rapidocrWorkers, 3);
  EXPECT_EQ(got.perceptionMediaMaxMb, 0);
  EXPECT_EQ(got.inferenceTimeoutSec, 90);
  EXPECT_EQ(earnings::get_model_engine_params(p.app(), "sd/x"), (Options{{"cfgScale", "7"}, {"steps", "30"}}));
  // The name is one query value, whatever it holds.
  EXPECT_EQ(p.platform.targets().back(), "GET /supplier-client/model-launch-config?model=sd%2Fx");

  p.platform.reply(path, ok_envelope(minimal));
  ASSERT_TRUE(fetch("sd/x"));
  EXPECT_EQ(earnings::get_model_engine_params(p.app(), "sd/x"), Options{});
  // The 512 of the first reply is gone: an absent key stores the default -1 and does not keep the
  // earlier value.
  EXPECT_EQ(earnings::get_model_launch_params(p.app(), "sd/x").ubatchPerRequest, -1);
}

TEST_F(LaunchParamsTest, FailuresKeepTheEntriesOfTheLastSuccessfulFetch) {
  p.platform.reply(path, ok_envelope(with(R"("engineParams":{"steps":"20"})")));
  ASSERT_TRUE(fetch("m"));
  const auto before = earnings::get_model_launch_params(p.app(), "m");

  // Product codes are matched case-sensitively, and the refused code is quoted in the error. A
  // missing message gets a fixed text, while an empty one is passed on as an empty error. In the
  // last case the unreadable data wins over code 1, so the error is the decoding text and not "x".
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"product in other case", ok_envelope(R"({"ctxPerRequest":1,"productCode":"Chat","tIdle":1,"tFull":1})"),
       "模型加载参数产品未知: m (Chat)"},
      {"empty product", ok_envelope(R"({"ctxPerRequest":1,"productCode":"","tIdle":1,"tFull":1})"), "模型加载参数产品未知: m ()"},
      {"code without message", R"({"code":40400})", "获取模型加载参数失败"},
      {"code with empty message", R"({"code":40400,"message":""})", ""},
      {"no data", R"({"code":0,"data":null})", "模型加载参数响应数据为空"},
      {"option as number", ok_envelope(with(R"("engineParams":{"steps":20})")), "响应解析失败: error decoding response body"},
      {"bad data with a code", R"({"code":1,"message":"x","data":{"ctxPerRequest":-1}})",
       "响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.platform.reply(path, c.body);
    auto r = fetch("m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(earnings::get_model_launch_params(p.app(), "m"), before);
    EXPECT_EQ(earnings::get_model_engine_params(p.app(), "m"), (Options{{"steps", "20"}}));
  }
  // A launch parameter read without an entry logs this miss line, so its absence confirms that the
  // reads in the loop found the stored entry.
  EXPECT_FALSE(logs.contains("模型级加载参数缓存 miss"));
}

TEST_F(LaunchParamsTest, NeverFetchedModelReadsTheFallbackWithAnErrorLine) {
  const auto got = earnings::get_model_launch_params(p.app(), "ghost");
  // Comparing with the fallback function alone would pass for whatever numbers it returns, so the
  // values are spelled out below as well.
  EXPECT_EQ(got, earnings::fallback_launch_params());
  EXPECT_EQ(got.tIdle, 60.0);
  EXPECT_EQ(got.tFull, 30.0);
  EXPECT_EQ(got.ctxPerRequest, 2048u);
  EXPECT_EQ(got.inferenceTimeoutSec, -1);
  EXPECT_EQ(got.product, state::ProductKind::translate);
  EXPECT_TRUE(logs.contains("模型级加载参数缓存 miss（状态机破损），fallback ctx=2048 product=translate: model=ghost"));
  EXPECT_EQ(earnings::get_model_engine_params(p.app(), "ghost"), std::nullopt);
}

}  // namespace
