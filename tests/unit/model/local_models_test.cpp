/*
 * Checks listing and deleting model files in a temporary models folder. A delete takes a model
 * name and a list of file names; the tests then look at its result, the files on disk and the
 * cached architecture of "m". Whether a file may go also depends on state outside the folder: the
 * loaded model, the registered engine instances, the registered downloads and the download lock.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "model/download.h"
#include "model/download_lock.h"
#include "model/local_models.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// `models` is built from `home` and must stay declared after it, since members are initialised in
// declaration order.
struct LocalModelFiles : ::testing::Test {
  TestApp t;
  TempDir home;
  fs::path models = home.path() / "models";

  // The figures in the cache entry don't matter; the tests only ask whether a delete dropped the
  // entry or kept it.
  void SetUp() override {
    fs::create_directories(models);
    t.state().config.with([&](auto& c) { c.modelsDir = models.string(); });
    t.state().model_arch_cache.with([](auto& cache) { cache["m"] = state::ModelArch{1, 2, 3, 4}; });
  }
  // The name and the files are independent: a test can delete a.gguf as "m", so checks on the name
  // and checks on the file can be told apart.
  core::Result<void> remove(std::vector<std::string> files, const std::string& name = "m") {
    return model::delete_local_model(t.app(), name, std::move(files));
  }
  bool arch_cached() { return t.state().model_arch_cache.get().count("m") == 1; }
};

// The projector file and the folder are left out although their names end in .gguf. Five bytes
// over 3 MiB still show as 3. Comparing the dumped text fixes the order of the keys too. With no
// folder configured the answer is an empty array, not an error.
TEST_F(LocalModelFiles, ListsTheGgufModelsOfTheConfiguredFolder) {
  write_file(models / "a.gguf", std::string(3 * 1024 * 1024 + 5, 'x'));
  write_file(models / "mmproj-a.gguf", "x");
  fs::create_directory(models / "dir.gguf");
  t.state().loaded_model.set("a");
  const auto rows = model::list_models(t.app());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), R"({"name":"a","sizeMb":3,"loaded":true})");
  t.state().config.with([](auto& c) { c.modelsDir.clear(); });
  EXPECT_EQ(model::list_models(t.app()).dump(), "[]");
}

// b.gguf itself doesn't exist, only its partial file and sidecar; naming the target is enough to
// remove both.
TEST_F(LocalModelFiles, RemovesTargetPartialAndSidecarAndDropsTheArchitecture) {
  write_file(models / "a.gguf", "model");
  write_file(models / "b.gguf.part", "half");
  write_file(models / "b.gguf.download.json", "{}");
  write_file(models / "other.gguf", "keep");
  ASSERT_TRUE(remove({"a.gguf", "b.gguf"}));
  EXPECT_FALSE(fs::exists(models / "a.gguf"));
  EXPECT_FALSE(fs::exists(models / "b.gguf.part"));
  EXPECT_FALSE(fs::exists(models / "b.gguf.download.json"));
  EXPECT_TRUE(fs::exists(models / "other.gguf"));
  EXPECT_FALSE(arch_cached());
}

// On POSIX a backslash is an ordinary character, so the second file really lies inside the folder,
// yet its name is skipped like the others. When no name is left the delete reports that it found
// nothing to remove, and the cached entry stays.
TEST_F(LocalModelFiles, NamesThatLeaveTheFolderAreSkipped) {
  write_file(home.path() / "x.gguf", "outside");
  write_file(models / "..\\x.gguf", "odd but inside");
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{"../x.gguf"}, {"..\\x.gguf"}, {(home.path() / "x.gguf").string()}, {"C:\\x.gguf"}}) {
    SCOPED_TRACE(files[0]);
    auto r = remove(files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "未找到可删除的本地模型文件");
  }
  EXPECT_EQ(read_file(home.path() / "x.gguf"), "outside");
  EXPECT_TRUE(fs::exists(models / "..\\x.gguf"));
  EXPECT_TRUE(arch_cached());
}

TEST_F(LocalModelFiles, RefusalsComeInOrder) {
  write_file(models / "a.gguf", "model");
  // A folder carrying a model's name is no model file.
  fs::create_directory(models / "dir.gguf");
  auto r = remove({"dir.gguf"});
  ASSERT_FALSE(r);
  // rfind with position 0 is a starts-with test; the reason after the prefix is not pinned.
  EXPECT_EQ(r.error().text.rfind("删除模型文件失败: ", 0), 0u) << r.error().text;
  EXPECT_TRUE(fs::exists(models / "dir.gguf"));

  // Empty list: success, nothing removed, cache kept.
  ASSERT_TRUE(remove({}));
  EXPECT_TRUE(arch_cached());

  // Downloading.
  auto control = model::register_download_control(t.state(), "m");
  EXPECT_EQ(remove({"a.gguf"}).error().text, "模型正在下载，请先暂停或取消下载");
  // Loaded beats downloading; a name differing in case is another model.
  t.state().loaded_model.set("M");
  EXPECT_EQ(remove({"a.gguf"}).error().text, "模型正在下载，请先暂停或取消下载");
  // "m" is now both loaded and downloading, so the message shows which check comes first.
  t.state().loaded_model.set("m");
  EXPECT_EQ(remove({"a.gguf"}).error().text, "模型正在加载，请先卸载后再删除");
  // A model registered with an engine counts as loaded too.
  t.state().loaded_model.set(std::nullopt);
  auto instance = std::make_shared<engine::EngineInstance>();
  instance->model_name = "m";
  engine::register_instance(t.app(), instance);
  EXPECT_EQ(remove({"a.gguf"}).error().text, "模型正在加载，请先卸载后再删除");
  // No folder beats everything.
  t.state().config.with([](auto& c) { c.modelsDir.clear(); });
  // The download and the instance are still registered, so this text shows that the folder setting
  // is checked ahead of both.
  EXPECT_EQ(remove({"a.gguf"}).error().text, "请先在设置中配置模型目录");
  EXPECT_TRUE(fs::exists(models / "a.gguf"));
}

// Two catalog rows may name one file (a shared VAE, a projector): the file
// belongs to whichever loaded model or running download uses it, not to the
// name a delete comes with.
TEST_F(LocalModelFiles, AFileInUseUnderAnotherNameIsNotDeleted) {
  write_file(models / "shared.gguf", "shared");
  write_file(models / "own.gguf", "own");
  // Each entry in `files` pairs a file name with its role. The deletes below come in under "m",
  // which is not loaded, so only the instance's own data can tie a file to a loaded model.
  auto instance = std::make_shared<engine::EngineInstance>();
  instance->model_name = "loaded";
  instance->files = {{"own.gguf", "main"}, {"shared.gguf", "vae"}};
  instance->kind = engine::EngineKind::sd_cpp;
  engine::register_instance(t.app(), instance);
  auto twin = std::make_shared<engine::EngineInstance>();
  twin->model_name = "plain";  // a llama model without a main file uses "{model}.gguf"
  twin->kind = engine::EngineKind::llama;
  engine::register_instance(t.app(), twin);
  write_file(models / "plain.gguf", "plain");
  write_file(models / "free.gguf", "free");

  // The file in use comes last in each list. In the first, free.gguf could be deleted on its own,
  // so checking and removing file by file would lose it before shared.gguf is reached. All names
  // have to pass before the first removal.
  for (const auto& [files, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"free.gguf", "shared.gguf"}, "文件 shared.gguf 正被已加载的模型 loaded 使用，请先卸载该模型后再删除"},
           {{"own.gguf"}, "文件 own.gguf 正被已加载的模型 loaded 使用，请先卸载该模型后再删除"},
           {{"plain.gguf"}, "文件 plain.gguf 正被已加载的模型 plain 使用，请先卸载该模型后再删除"}}) {
    SCOPED_TRACE(files.back());
    auto r = remove(files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, text);
  }
  // A refusal removes nothing, not even the files named before the one in use.
  EXPECT_EQ(read_file(models / "free.gguf"), "free");
  EXPECT_EQ(read_file(models / "own.gguf"), "own");
  EXPECT_EQ(read_file(models / "shared.gguf"), "shared");
  EXPECT_TRUE(arch_cached());

  // Unloading this instance frees shared.gguf for the same name "m" that was refused above, while
  // "plain" stays registered.
  ASSERT_TRUE(engine::remove_instance(t.app(), "loaded"));
  ASSERT_TRUE(remove({"shared.gguf"}));
  EXPECT_FALSE(fs::exists(models / "shared.gguf"));
}

// No download is registered and nothing is loaded here, so the refusal comes from the lock on the
// target file alone, whatever name the delete carries.
TEST_F(LocalModelFiles, AFileADownloadWritesIsNotDeletedUnderAnyName) {
  write_file(models / "a.gguf.part", "half");
  write_file(models / "a.gguf.download.json", "{}");
  {
    // The first half of the check says the attempt worked, the second that the lock was obtained.
    // It is held until the closing brace, after which the same delete goes through.
    auto lock = model::DownloadLock::try_take(model::download_lock_path(models / "a.gguf"));
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ(remove({"a.gguf"}, "other").error().text, "模型正在下载，请先暂停或取消下载");
    EXPECT_TRUE(fs::exists(models / "a.gguf.part"));
  }
  ASSERT_TRUE(remove({"a.gguf"}, "other"));
  EXPECT_FALSE(fs::exists(models / "a.gguf.part"));
}

}  // namespace
