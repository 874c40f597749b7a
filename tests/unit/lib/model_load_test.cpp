/*
 * Checks the refusals a model load gives before it starts work, how a model file record is read
 * from a JSON array, and three engine display names. The refusal test builds a fresh app per case,
 * plants the state that should block the load, runs the command to its end, then looks at the
 * error, the GPU cache, the events and the loading marks.
 */
#include "lib/model_load.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "lib/command_args.h"
#include "support/test_support.h"

using testing_support::TestApp;

namespace {

// TestApp::run needs a default-constructible result.
template <class T>
core::Task<std::optional<core::Result<T>>> wrapped(core::Task<core::Result<T>> task) {
  // The converted result arrives as an engaged optional, so a caller dereferences once before it
  // sees the value or the error.
  co_return co_await std::move(task);
}

// The refusals that come before any detection or request: in the order node
// token, engine type, already loaded (or loading).
TEST(LoadModel, EarlyRefusalsInOrderTouchNothing) {
  struct Case {
    std::string name;
    bool token;
    std::string type;
    bool registered;
    bool loading;
    std::string error;
  };
  // Rows break later checks too, which makes the order visible: the first has no token, an unknown
  // type and a registered model, yet the token is what gets reported.
  const std::vector<Case> cases = {
      {"no token, bad type", false, "LLAMA_CPP", true, false, "未登录，无 Node Token"},
      {"type compared exactly", true, "LLAMA_CPP", true, false, "未知引擎类型: LLAMA_CPP"},
      {"empty type", true, "", false, false, "未知引擎类型: "},
      {"registered", true, "llama_cpp", true, false, "模型已加载，请先卸载"},
      {"a load of it runs", true, "llama_cpp", false, true, "模型已加载，请先卸载"},
  };
  for (const auto& c : cases) {
    TestApp t;
    if (c.token) t.state().node_token.set("node-token");
    if (c.registered) {
      auto built = engine::build_instance(t.app(), "m", engine::EngineKind::llama, 41000, {{"m.gguf", "main"}}, 1, 1,
                                          0.0, 0.3, 0.0, 0.0);
      engine::register_instance(t.app(), *built);
    }
    if (c.loading) t.state().models_loading.with([](auto& s) { s.insert("m"); });
    auto result = *t.run(wrapped(lib::load_model(t.app(), "m", {{"m.gguf", "main"}}, c.type)));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
    EXPECT_FALSE(t.state().gpu_info_cache.get()) << c.name;
    EXPECT_TRUE(t.events().empty()) << c.name;
    // A refused load leaves the in-progress mark of another load alone.
    EXPECT_EQ(t.state().models_loading.get().count("m"), c.loading ? 1u : 0u) << c.name;
  }
}

TEST(LoadModel, ModelFileRecordsReadRoleThenFilename) {
  std::string cause;
  // The array form puts the role first while the C++ record is filled filename first, so this pair
  // has to come out swapped.
  const auto args = nlohmann::json::parse(R"([["projector","mmproj.gguf"]])");
  auto specs = lib::arg::records<state::ModelFileSpec>("modelFiles").decode(&args, cause);
  ASSERT_TRUE(specs) << cause;
  EXPECT_EQ(*specs, (std::vector<state::ModelFileSpec>{{"mmproj.gguf", "projector"}}));
}

TEST(LoadModel, DisplayNames) {
  EXPECT_EQ(engine::engine_display_name(engine::EngineKind::llama), "llama.cpp");
  EXPECT_EQ(engine::engine_display_name(engine::EngineKind::crispasr), "CrispASR");
  EXPECT_EQ(engine::engine_display_name(engine::EngineKind::sd_cpp), "StableDiffusion");
}

}  // namespace
