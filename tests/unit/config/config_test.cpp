#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

TEST(ParseConfig, DecodesOrRefusesTheWholeFile) {
  const struct {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"minimal", R"({"modelsDir":"/m"})", true},
      {"all fields", R"({"modelsDir":"/m","engineDir":"/e","llamaServerPath":"","concurrencyMode":"full",
        "engineBuildNo":-7,"engineVersion":"b1","enginePackages":{"llama_cpp":{"version":"b1","buildNo":7}}})", true},
      {"nulls for optional fields", R"({"modelsDir":"/m","concurrencyMode":null,"engineBuildNo":null,
        "engineVersion":null,"enginePackages":null})", true},
      {"unknown key", R"({"modelsDir":"/m","theme":"dark"})", true},
      {"missing modelsDir", R"({"engineDir":"/e"})", false},
      {"modelsDir wrong type", R"({"modelsDir":5})", false},
      {"duplicate key", R"({"modelsDir":"/a","modelsDir":"/b"})", false},
      {"build number as float", R"({"modelsDir":"/m","engineBuildNo":1.5})", false},
      {"build number beyond i64", R"({"modelsDir":"/m","engineBuildNo":9223372036854775808})", false},
      {"record without buildNo", R"({"modelsDir":"/m","enginePackages":{"llama_cpp":{"version":"b1"}}})", false},
      {"not an object", R"(["/m"])", false},
      {"trailing text", R"({"modelsDir":"/m"} x)", false},
      {"invalid utf-8", std::string("{\"modelsDir\":\"\xff\"}"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::parse_config(c.text).has_value(), c.loads);
  }
}

TEST(ParseConfig, KeepsFullAsTextWhateverItsCase) {
  auto c = config::parse_config(R"({"modelsDir":"/m","concurrencyMode":"FULL"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->concurrencyMode, "FULL");
}

TEST(ConfigText, WrittenFormHasEveryKeyInOrderAndNoTrailingNewline) {
  config::Config c;
  c.modelsDir = "/m";
  c.engineDir = "C:\\bin";
  EXPECT_EQ(config::to_file_text(c),
            "{\n  \"modelsDir\": \"/m\",\n  \"engineDir\": \"C:\\\\bin\",\n  \"llamaServerPath\": \"\",\n"
            "  \"concurrencyMode\": null,\n  \"engineBuildNo\": null,\n  \"engineVersion\": null,\n"
            "  \"enginePackages\": null\n}");
  c.enginePackages = std::map<std::string, config::EnginePackageRecord>{{"llama_cpp", {"b5", 5}}};
  EXPECT_EQ(config::to_compact_text(c),
            R"({"modelsDir":"/m","engineDir":"C:\\bin","llamaServerPath":"","concurrencyMode":null,)"
            R"("engineBuildNo":null,"engineVersion":null,"enginePackages":{"llama_cpp":{"version":"b5","buildNo":5}}})");
}

class LoadConfig : public ::testing::Test {
 protected:
  testing_support::TestApp t;
  fs::path path() { return config::config_path(t.app().folders()); }
  fs::path local() { return config::local_data_dir(t.app().folders()); }
};

TEST_F(LoadConfig, FirstStartWritesDefaultsAndMakesTheModelsFolder) {
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.modelsDir, (local() / "models").string());
  EXPECT_EQ(c.engineDir, (local() / "bin").string());
  EXPECT_TRUE(fs::is_directory(local() / "models"));
  EXPECT_EQ(read_file(path()), config::to_file_text(c));
  EXPECT_EQ(read_file(path()).back(), '}');
}

TEST_F(LoadConfig, UnknownKeyIsDroppedAtTheNextSave) {
  write_file(path(), R"({"modelsDir":"/m","engineDir":"/e","theme":"dark"})");
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.modelsDir, "/m");
  EXPECT_NE(read_file(path()).find("theme"), std::string::npos);  // nothing changed, not rewritten
  config::save_config(t.app().folders(), c);
  EXPECT_EQ(read_file(path()).find("theme"), std::string::npos);
}

TEST_F(LoadConfig, CompleteFileIsNotRewritten) {
  const std::string text = R"({"modelsDir":"/m","engineDir":"/e","llamaServerPath":"","concurrencyMode":"full"})";
  write_file(path(), text);
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.concurrencyMode, "full");
  EXPECT_EQ(read_file(path()), text);
}

TEST_F(LoadConfig, UnreadableFileIsKeptBesideBeforeDefaultsReplaceIt) {
  const std::string text = R"({"engineDir":"/e","enginePackages":{"llama_cpp":{"version":"b1","buildNo":1}}})";
  write_file(path(), text);
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.engineDir, (local() / "bin").string());
  EXPECT_FALSE(c.enginePackages.has_value());
  fs::path bad = path();
  bad += ".bad";
  EXPECT_EQ(read_file(bad), text);
  EXPECT_TRUE(config::parse_config(read_file(path())).has_value());
}

TEST_F(LoadConfig, LegacyDefaultLlamaPathIsClearedAndEngineDirKept) {
  const std::string legacy = (local() / "bin" / "llama-server").string();
  write_file(path(), R"({"modelsDir":"/m","engineDir":"/e","llamaServerPath":")" + legacy + R"("})");
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.engineDir, "/e");
  EXPECT_EQ(c.llamaServerPath, "");
  EXPECT_EQ(config::parse_config(read_file(path()))->llamaServerPath, "");
}

TEST_F(LoadConfig, LegacyLlamaPathElsewhereBecomesTheEngineDir) {
  write_file(path(), R"({"modelsDir":"/m","llamaServerPath":"/opt/tools/llama-server"})");
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.engineDir, "/opt/tools");
  EXPECT_EQ(c.llamaServerPath, "");
}

TEST_F(LoadConfig, OlderLayoutMovesOnlyLlamaRuntimeFiles) {
  testing_support::TempDir root;
  write_file(root / "llama-server", "exe");
  write_file(root / "libggml.so", "lib");
  write_file(root / "llama-b1.zip", "zip");
  write_file(root / "notes.txt", "mine");
  fs::create_directories(root / "models");
  write_file(path(), R"({"modelsDir":"/m","engineDir":")" + root.path().string() + R"("})");
  config::load_config(t.app().folders());
  EXPECT_TRUE(fs::exists(root / "llama/llama-server"));
  EXPECT_TRUE(fs::exists(root / "llama/libggml.so"));
  EXPECT_FALSE(fs::exists(root / "llama-b1.zip"));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(root / "models"));
}

TEST_F(LoadConfig, FileAlreadyInTheLlamaFolderStaysInTheRoot) {
  testing_support::TempDir root;
  write_file(root / "llama-server", "new");
  write_file(root / "libggml.so", "root copy");
  write_file(root / "llama/libggml.so", "kept");
  write_file(path(), R"({"modelsDir":"/m","engineDir":")" + root.path().string() + R"("})");
  config::load_config(t.app().folders());
  EXPECT_EQ(read_file(root / "libggml.so"), "root copy");
  EXPECT_EQ(read_file(root / "llama/libggml.so"), "kept");
  EXPECT_EQ(read_file(root / "llama/llama-server"), "new");
}

TEST_F(LoadConfig, FolderWithoutTheLlamaProgramIsLeftAlone) {
  testing_support::TempDir root;
  write_file(root / "libfoo.so", "user file");
  write_file(root / "backup.zip", "user archive");
  fs::create_directories(root / "llama");
  write_file(path(), R"({"modelsDir":"/m","engineDir":")" + root.path().string() + R"("})");
  config::load_config(t.app().folders());
  EXPECT_TRUE(fs::exists(root / "libfoo.so"));
  EXPECT_TRUE(fs::exists(root / "backup.zip"));
}

TEST_F(LoadConfig, CollidingLlamaFileIsMovedIntoTheNewFolder) {
  testing_support::TempDir root;
  write_file(root / "llama-server", "exe");
  write_file(root / "llama", "a file named llama");
  write_file(path(), R"({"modelsDir":"/m","engineDir":")" + root.path().string() + R"("})");
  config::load_config(t.app().folders());
  EXPECT_TRUE(fs::is_directory(root / "llama"));
  EXPECT_EQ(read_file(root / "llama/llama"), "a file named llama");
  EXPECT_EQ(read_file(root / "llama/llama-server"), "exe");
}

}  // namespace

namespace {

TEST(FolderSetting, OnlyAnAbsolutePathThatIsNoFileIsTaken) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "a-file";
  write_file(file, "x");
  const fs::path link = dir.path() / "link-to-folder";
  fs::create_directory_symlink(dir.path(), link);
  const struct {
    std::string value;
    std::string refusal;  // "" when taken
  } cases[] = {
      {dir.path().string(), ""},
      {(dir.path() / "made" / "on" / "first-use").string(), ""},
      {link.string(), ""},
      {"/", ""},
      {"relative/not-a-dir", "模型目录必须是绝对路径: relative/not-a-dir"},
      {".", "模型目录必须是绝对路径: ."},
      {"..", "模型目录必须是绝对路径: .."},
      {"~/models", "模型目录必须是绝对路径: ~/models"},
      {std::string("/m\0x", 4), "模型目录包含非法字符"},
      {file.string(), "模型目录不是文件夹: " + file.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto checked = config::check_folder_setting(config::models_dir_name, c.value);
    EXPECT_EQ(checked ? std::string() : checked.error().text, c.refusal);
  }
}

}  // namespace
