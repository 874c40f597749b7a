/*
 * Checks how many slots a llama model is given at launch and which command line and environment
 * its server gets. The fixture builds a fake home with a stub engine program, a catalogue entry
 * for model "q" and a fixed GPU, and the tests add model files of a chosen size. Sizing reads the
 * model's header, or the cached architecture, together with the file sizes and the mode in force.
 * The launch specs are built from the same app state, but with the port and slot count given by
 * the test.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/llama.h"
#include "lib/llama_sizing.h"
#include "support/gguf_writer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using lib::LlamaLaunchSizing;
using testing_support::GgufWriter;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::write_file;

// The paths are derived from t, so t has to stay the first member. The gpu is passed straight to
// the sizing and is not in the app's cache until a test puts it there.
struct LlamaLoad : ::testing::Test {
  TestApp t;
  fs::path models = t.home() / "models";
  fs::path engines = t.home() / "engines";
  state::GpuInfo gpu;
  state::ModelLaunchParams params;

  LlamaLoad() {
    t.state().config.with([&](config::Config& c) {
      c.modelsDir = models.string();
      c.engineDir = engines.string();
    });
    // Sizing refuses to go on without the engine program, so a stub file stands at its path.
    write_file(engines / "llama" / "llama-server", "#!/bin/sh\n");
    // The number seeded for "q" comes back as the last member of each sizing, 80.0 unless a test
    // changes it.
    t.state().catalog_seed.set({{"q", 80.0}});
    gpu.vramMb = gpu.vramAvailableMb = 22000;
    gpu.backend = state::GpuBackend::CudaV12;
    params.tIdle = 60;
    params.tFull = 30;
    params.ctxPerRequest = 4096;
  }
  // A GGUF header padded (sparsely) to `bytes`.
  void model_file(const std::string& name, std::uint64_t bytes, bool gguf = true) {
    // The four numbers of the header are the ones expected back as ModelArch{32, 4096, 32, 8}.
    // Without gguf the file has a size but no readable header.
    write_file(models / name, gguf ? GgufWriter().llama("llama", 32, 4096, 32, 8).bytes() : "not a model");
    fs::resize_file(models / name, bytes);
  }
  core::Result<LlamaLaunchSizing> size(const std::vector<state::ModelFileSpec>& files = {{"q.gguf", "main"}}) {
    return lib::compute_llama_launch(t.app(), "q", files, gpu, params);
  }
  // The llama row's launch spec of model "q", with `params` as its launch parameters.
  core::Result<engine::LaunchSpec> launch_spec(const std::vector<state::ModelFileSpec>& files, std::uint16_t port,
                                               std::uint32_t np) {
    return engine::llama_server_launch_spec(engine::LaunchInputs{t.app(), "q", files, port, np, [this] { return params; }});
  }
};

// Three sizings of one model, in an order that matters. The first reads the header, fills the
// cache and gives 4 slots in idle mode. With the file gone the cached architecture still answers,
// and as no weights are counted the slots rise to 6. Then the file is put back and full mode set,
// which gives 27 slots and a gate of 2.
TEST_F(LlamaLoad, SizesFromTheHeaderAndCachesIt) {
  model_file("q.gguf", 4'920'000'000);
  LogCapture log;
  auto sizing = size();
  ASSERT_TRUE(sizing.has_value()) << sizing.error().text;
  EXPECT_EQ(*sizing, (LlamaLaunchSizing{4, 1, 80.0}));
  EXPECT_TRUE(log.contains("llama 并发参数: -np 4 gate=1 (n_memory=4 n_compute_static=1 mode_cap=16 slo=16 "
                           "ctx_per_request=4096 overhead=1024MB t=60)"));
  EXPECT_EQ(t.state().model_arch_cache.get().at("q"), (state::ModelArch{32, 4096, 32, 8}));

  fs::remove(models / "q.gguf");
  EXPECT_EQ(*size(), (LlamaLaunchSizing{6, 1, 80.0})) << "the cache answers; the missing file weighs 0";

  t.state().concurrency_full.set(true);
  model_file("q.gguf", 4'920'000'000);
  EXPECT_EQ(*size(), (LlamaLaunchSizing{27, 2, 80.0}));
}

// The two files add up to 4,000,000,000 + 920,000,000 = 4,920,000,000 bytes, the size of the
// single file in the test before, and so give the same 4 slots.
TEST_F(LlamaLoad, ProjectorCountsAndDefaultMainName) {
  model_file("q.gguf", 4'000'000'000);
  model_file("mm.gguf", 920'000'000, false);
  EXPECT_EQ(size({{"mm.gguf", "projector"}})->np, 4u) << "q.gguf by default, projector size added";
  // Emptied so that the second sizing reads the header again instead of using what the first one
  // stored.
  t.state().model_arch_cache.set({});
  EXPECT_EQ(size({{"q.gguf", "main"}})->np, 5u) << "without the projector more memory is free";
}

// A bad header does not refuse the load but drops it to one slot. The cache stays empty, so a
// repaired file is read afresh the next time.
TEST_F(LlamaLoad, UnreadableHeaderDegradesWithoutCaching) {
  model_file("q.gguf", 1000, false);
  LogCapture log;
  EXPECT_EQ(*size(), (LlamaLaunchSizing{1, 1, 80.0}));
  EXPECT_TRUE(log.contains("GGUF parse 失败，降级 -np=1: bad GGUF magic"));
  EXPECT_TRUE(t.state().model_arch_cache.get().empty());
}

// A seed of 0.0 is not the same as no seed: the entry exists, so sizing succeeds with the 4 slots
// of the file, whereas a missing entry is refused.
TEST_F(LlamaLoad, ZeroSeedGivesOneGateSlot) {
  model_file("q.gguf", 4'920'000'000);
  t.state().catalog_seed.set({{"q", 0.0}});
  EXPECT_EQ(*size(), (LlamaLaunchSizing{4, 1, 0.0}));
}

TEST_F(LlamaLoad, RefusalsInOrder) {
  t.state().catalog_seed.set({});
  EXPECT_EQ(size().error().text, "该模型已不在平台目录中（可能已下架），请刷新模型列表");
  // The catalogue entry is still missing at this point, yet the engine error is the one told, so
  // the engine is checked first.
  fs::remove(engines / "llama" / "llama-server");
  EXPECT_EQ(size().error().text, "llama.cpp 引擎运行时未安装，请先在设置页安装");
  fs::create_directories(engines / "llama" / "llama-server");
  EXPECT_EQ(size().error().text, "llama.cpp 引擎运行时未安装，请先在设置页安装") << "a folder is not the program";
}

// The context size is the slots times ctxPerRequest: 2 x 4096 = 8192 in the first spec and 1 x
// 4096 in the second. No model file is written, as a spec only needs the paths. The main file is
// found by its role, wherever it stands in the list. The spec with a head file gets the embedding
// and batch flags, and neither head nor tokenizer appears as a path.
TEST_F(LlamaLoad, LaunchSpecOfTheLlamaRow) {
  params.ubatchPerRequest = 256;
  auto plain = launch_spec({{"q.gguf", "main"}, {"p.gguf", "projector"}}, 8091, 2);
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  const auto main_path = (models / "q.gguf").string();
  const auto proj_path = (models / "p.gguf").string();
  EXPECT_EQ(plain->exe, (engines / "llama" / "llama-server").string());
  EXPECT_EQ(plain->args, (std::vector<std::string>{"-m", main_path, "--port", "8091", "-np", "2", "--cont-batching",
                                                   "--ctx-size", "8192", "--mmproj", proj_path}))
      << "no GPU cached yet: no -ngl";

  t.state().gpu_info_cache.set(gpu);
  auto decision = launch_spec({{"h.bin", "head"}, {"tok.json", "tokenizer"}, {"q.gguf", "main"}}, 8090, 1);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->args, (std::vector<std::string>{"-m", main_path, "--port", "8090", "-np", "1", "--cont-batching",
                                                      "--ctx-size", "4096", "-ngl", "99", "--embedding",
                                                      "--batch-size", "256", "--ubatch-size", "256"}));
}

// The engine's access key: fresh on every start, in the environment only.
TEST_F(LlamaLoad, EachLaunchSpecCarriesAFreshKeyInTheEnvironment) {
  // Both specs have the same inputs, so a difference between their keys can only come from fresh
  // generation.
  auto first = launch_spec({{"q.gguf", "main"}}, 8090, 1);
  auto second = launch_spec({{"q.gguf", "main"}}, 8090, 1);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_EQ(first->env.size(), 1u);
  EXPECT_EQ(first->env[0].first, "LLAMA_API_KEY");
  const std::string& key = first->env[0].second;
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The spec also carries the key outside the environment, and the two must be equal or the server
  // would refuse the app's own requests.
  EXPECT_EQ(first->access_key, key);
  EXPECT_NE(second->access_key, key);
  // Searched as a substring, so a key joined to a flag would be found as well.
  for (const auto& arg : first->args) EXPECT_EQ(arg.find(key), std::string::npos) << "the key is not on the command line";
}

}  // namespace
