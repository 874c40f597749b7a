/*
 * Pins the check that stops a model from loading when the GPU has too little free memory. The pure
 * functions come first: the gigabyte text, and the verdict that blames either other programs or
 * our own loaded models. The fixture tests then run the whole precheck against an app holding
 * catalog minimums and registered instances, looking at the result, the user text and the log.
 */
#include "model/vram_precheck.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/test_support.h"

using model::VramHolder;
using testing_support::LogCapture;
using testing_support::TestApp;

namespace {

// Values are MB divided by 1024. 256 is exactly 0.25 and goes down to the even 0.2, 768 is exactly
// 0.75 and goes up to 0.8, and 6000 is 5.86, shown as 5.9.
TEST(VramPrecheck, GigabyteTextsHaveOneDecimalWithHalvesToEven) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {8192, "8.0"}, {1536, "1.5"}, {256, "0.2"}, {6000, "5.9"}, {0, "0.0"}, {768, "0.8"}, {4096, "4.0"}, {1024 * 24, "24.0"}};
  for (const auto& [mb, text] : cases) EXPECT_EQ(model::vram_gb_text(mb), text) << mb;
}

TEST(VramPrecheck, NothingLoadedIsExternalWithAnEmptyList) {
  const auto v = model::blocked_load_verdict("big", 8192, 12000, 6000, {});
  EXPECT_EQ(v.user_text,
            "显存不足，无法加载 big：剩余 5.9 GB，本模型约需 8.0 GB。\n已加载模型合计约 0.0 GB，其余显存被其他程序"
            "（游戏、视频软件等）占用——请关闭后重试，或重启电脑释放显存。");
  EXPECT_EQ(v.report, (nlohmann::json{{"availableMb", 6000},
                                      {"kind", "external"},
                                      {"loaded", ""},
                                      {"message", "显存预检拦截 big（需 8.0 GB / 剩 5.9 GB，外部程序占用）"},
                                      {"model", "big"},
                                      {"requiredMb", 8192},
                                      {"vramTotalMb", 12000}}));
}

// The verdict compares the memory in use, total minus free, with what our models account for. With
// 6000 free, a total of 24576 means 18576 in use against 4096 of ours, so others are blamed; a
// total of 12000 leaves only 1904 unexplained. With a total of 7000, 1000 is in use against 8192
// of ours, and an unsigned subtraction would wrap to a huge external share.
TEST(VramPrecheck, WhoHoldsTheMemory) {
  struct Case {
    std::string name;
    std::uint64_t total;
    std::vector<VramHolder> holders;
    std::string kind;
    std::string tail;  // the user text after the head line
    std::string loaded;
  };
  const std::vector<Case> cases = {
      {"others use far more than our models", 24576, {{"a", 4096}}, "external",
       "已加载模型合计约 4.0 GB，其余显存被其他程序（游戏、视频软件等）占用——请关闭后重试，或重启电脑释放显存。", "a:4096"},
      {"our models explain the use", 12000, {{"a", 4096}}, "self", "当前已加载：a（约 4.0 GB）——请先卸载其中一个再试。",
       "a:4096"},
      {"unknown minimum counts 1024 and is listed as unknown", 9000, {{"a", 4096}, {"b", std::nullopt}}, "self",
       "当前已加载：a（约 4.0 GB）、b（占用未知）——请先卸载其中一个再试。", "a:4096,b:0"},
      {"use below our own figure never wraps", 7000, {{"a", 8192}}, "self",
       "当前已加载：a（约 8.0 GB）——请先卸载其中一个再试。", "a:8192"},
  };
  for (const auto& c : cases) {
    // Required and free memory stay fixed, so the head line is the same for each case and only the
    // tail varies.
    const auto v = model::blocked_load_verdict("big", 8192, c.total, 6000, c.holders);
    EXPECT_EQ(v.report["kind"], c.kind) << c.name;
    EXPECT_EQ(v.report["loaded"], c.loaded) << c.name;
    EXPECT_EQ(v.user_text, "显存不足，无法加载 big：剩余 5.9 GB，本模型约需 8.0 GB。\n" + c.tail) << c.name;
  }
}

class VramPrecheckRun : public ::testing::Test {
 protected:
  // Both figures are in MB. The backend is CUDA, which the precheck judges; a test changes it
  // afterwards to get another.
  state::GpuInfo cuda(std::uint32_t total, std::uint32_t free) {
    state::GpuInfo gpu;
    gpu.model = "RTX";
    gpu.vramMb = total;
    gpu.vramAvailableMb = free;
    gpu.backend = state::GpuBackend::CudaV12;
    return gpu;
  }
  void set_min(const std::string& model, std::uint64_t mb) {
    // The precheck finds a model's requirement here by name; a model without an entry is let
    // through.
    t.state().catalog_min_vram.with([&](auto& m) { m[model] = mb; });
  }
  void load(const std::string& model, engine::EngineKind kind) {
    auto built = engine::build_instance(t.app(), model, kind, 41000, {{model + ".gguf", "main"}}, 1, 1, 0.0, 0.3, 0.0, 0.0);
    // ASSERT_TRUE leaves only this helper, not the calling test, and it needs the void return
    // type.
    ASSERT_TRUE(built.has_value());
    engine::register_instance(t.app(), *built);
  }
  TestApp t;
};

// "big" needs 8192, so the first four cases would be short of memory if not for the one condition
// each is named after. The last shows that having exactly the required amount is enough.
TEST_F(VramPrecheckRun, PassesWithoutTheDataToJudge) {
  set_min("big", 8192);
  LogCapture log;
  struct Case {
    std::string name;
    engine::EngineKind kind;
    state::GpuInfo gpu;
  };
  auto vulkan = cuda(12000, 6000);
  vulkan.backend = state::GpuBackend::Vulkan;
  const std::vector<Case> cases = {
      {"ocr model", engine::EngineKind::rapidocr, cuda(12000, 6000)},
      {"not cuda", engine::EngineKind::llama, vulkan},
      {"free unknown", engine::EngineKind::llama, cuda(12000, 0)},
      {"free equals total", engine::EngineKind::llama, cuda(6000, 6000)},
      {"free equals required", engine::EngineKind::llama, cuda(12000, 8192)},
  };
  for (const auto& c : cases) EXPECT_TRUE(model::run_vram_precheck(t.app(), c.kind, "big", c.gpu).has_value()) << c.name;
  // This has to come before the next call, which does log a line containing "vram precheck". The
  // cases above pass silently.
  EXPECT_FALSE(log.contains("vram precheck"));

  EXPECT_TRUE(model::run_vram_precheck(t.app(), engine::EngineKind::llama, "no-minimum", cuda(12000, 6000)).has_value());
  EXPECT_TRUE(log.contains("vram precheck skipped (no catalog min_vram_mb): model=no-minimum"));
}

// 8193 MB needed against 8192 free is one short, yet both print as 8.0 GB; only the log line shows
// the difference. In use are 12000 - 8192 = 3808 MB, less than the 4096 of "a", so the kind is
// "self". The OCR instance has a catalog minimum too but appears neither in the text nor among the
// holders.
TEST_F(VramPrecheckRun, OneMegabyteShortBlocksAndOcrInstancesDoNotCount) {
  set_min("big", 8193);
  set_min("a", 4096);
  set_min("ocr", 2048);
  load("a", engine::EngineKind::llama);
  load("ocr", engine::EngineKind::rapidocr);
  LogCapture log;
  auto blocked = model::run_vram_precheck(t.app(), engine::EngineKind::llama, "big", cuda(12000, 8192));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text,
            "显存不足，无法加载 big：剩余 8.0 GB，本模型约需 8.0 GB。\n当前已加载：a（约 4.0 GB）——请先卸载其中一个再试。");
  EXPECT_TRUE(log.contains("vram precheck blocked: model=big required=8193MB available=8192MB kind=self"));
  const auto holders = model::loaded_model_vram_holders(t.app());
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].model, "a");
}

}  // namespace
