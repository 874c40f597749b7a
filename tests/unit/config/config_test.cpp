/*
 * Checks how the settings file is parsed, written and upgraded, and which folders a user may set.
 * Parsing is all or nothing. Loading builds on it: a missing or refused file is replaced by
 * defaults, old fields and folder layouts are migrated, and the file is written again only when
 * something changed. The load tests put a file in a temporary app folder, call load_config and
 * then inspect both the returned settings and the disk. What a user put in a folder must survive
 * each of these steps.
 */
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

// Only modelsDir is required; optional fields may be absent or null, and unknown keys are ignored.
// A single bad value refuses the whole file, with no field salvaged. The number
// 9223372036854775808 is one above the largest signed 64-bit value, so it is refused rather than
// wrapped or rounded. A repeated key is refused too, instead of letting the last one win.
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

// The parser neither lowercases nor rejects the text, so code that compares the mode has to deal
// with its case.
TEST(ParseConfig, KeepsFullAsTextWhateverItsCase) {
  auto c = config::parse_config(R"({"modelsDir":"/m","concurrencyMode":"FULL"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->concurrencyMode, "FULL");
}

// Unset optional fields are written as null, but llamaServerPath is a plain string and becomes "".
// The path C:\bin has one backslash in memory and two in JSON, and two more levels of escaping in
// the C++ literal.
TEST(ConfigText, WrittenFormHasEveryKeyInOrderAndNoTrailingNewline) {
  config::Config c;
  c.modelsDir = "/m";
  c.engineDir = "C:\\bin";
  EXPECT_EQ(config::to_file_text(c),
            "{\n  \"modelsDir\": \"/m\",\n  \"engineDir\": \"C:\\\\bin\",\n  \"llamaServerPath\": \"\",\n"
            "  \"concurrencyMode\": null,\n  \"engineBuildNo\": null,\n  \"engineVersion\": null,\n"
            "  \"enginePackages\": null\n}");
  // The record is given as version, then buildNo. The compact form has the same keys in the same
  // order, without spaces or line breaks.
  c.enginePackages = std::map<std::string, config::EnginePackageRecord>{{"llama_cpp", {"b5", 5}}};
  EXPECT_EQ(config::to_compact_text(c),
            R"({"modelsDir":"/m","engineDir":"C:\\bin","llamaServerPath":"","concurrencyMode":null,)"
            R"("engineBuildNo":null,"engineVersion":null,"enginePackages":{"llama_cpp":{"version":"b5","buildNo":5}}})");
}

// Each test gets its own TestApp, so a config file written by one is not seen by another. Both
// helpers ask the config code for the location instead of repeating the folder layout here.
class LoadConfig : public ::testing::Test {
 protected:
  testing_support::TestApp t;
  fs::path path() { return config::config_path(t.app().folders()); }
  fs::path local() { return config::local_data_dir(t.app().folders()); }
};

// No file exists yet, so the defaults are used and saved at once; the models folder is created
// along with them.
TEST_F(LoadConfig, FirstStartWritesDefaultsAndMakesTheModelsFolder) {
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.modelsDir, (local() / "models").string());
  EXPECT_EQ(c.engineDir, (local() / "bin").string());
  EXPECT_TRUE(fs::is_directory(local() / "models"));
  EXPECT_EQ(read_file(path()), config::to_file_text(c));
  EXPECT_EQ(read_file(path()).back(), '}');
}

TEST_F(LoadConfig, UnknownKeyIsDroppedAtTheNextSave) {
  // The engine folder is given so that loading has nothing to fill in; otherwise the file would be
  // rewritten and theme lost too early for this test.
  write_file(path(), R"({"modelsDir":"/m","engineDir":"/e","theme":"dark"})");
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.modelsDir, "/m");
  EXPECT_NE(read_file(path()).find("theme"), std::string::npos);  // nothing changed, not rewritten
  config::save_config(t.app().folders(), c);
  EXPECT_EQ(read_file(path()).find("theme"), std::string::npos);
}

TEST_F(LoadConfig, CompleteFileIsNotRewritten) {
  // This one-line text differs from the indented form that saving produces, so equal bytes prove
  // that no rewrite took place. Absent optional keys are no reason for one.
  const std::string text = R"({"modelsDir":"/m","engineDir":"/e","llamaServerPath":"","concurrencyMode":"full"})";
  write_file(path(), text);
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.concurrencyMode, "full");
  EXPECT_EQ(read_file(path()), text);
}

TEST_F(LoadConfig, UnreadableFileIsKeptBesideBeforeDefaultsReplaceIt) {
  // Valid JSON, but without modelsDir, so parsing refuses it. Its engineDir is not carried over
  // into the defaults.
  const std::string text = R"({"engineDir":"/e","enginePackages":{"llama_cpp":{"version":"b1","buildNo":1}}})";
  write_file(path(), text);
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.engineDir, (local() / "bin").string());
  EXPECT_FALSE(c.enginePackages.has_value());
  fs::path bad = path();
  // Appends to the file name itself; the / operator would name a file inside a folder instead.
  bad += ".bad";
  EXPECT_EQ(read_file(bad), text);
  EXPECT_TRUE(config::parse_config(read_file(path())).has_value());
}

TEST_F(LoadConfig, LegacyDefaultLlamaPathIsClearedAndEngineDirKept) {
  // The path goes into the JSON text unescaped, which works as long as it has no quote or
  // backslash.
  const std::string legacy = (local() / "bin" / "llama-server").string();
  write_file(path(), R"({"modelsDir":"/m","engineDir":"/e","llamaServerPath":")" + legacy + R"("})");
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.engineDir, "/e");
  EXPECT_EQ(c.llamaServerPath, "");
  // Reads the file again: the cleared field has to be saved, not just returned.
  EXPECT_EQ(config::parse_config(read_file(path()))->llamaServerPath, "");
}

// With no engineDir in the file, the folder of the old program path takes its place:
// /opt/tools/llama-server gives /opt/tools. In the test above engineDir was set, so it won.
TEST_F(LoadConfig, LegacyLlamaPathElsewhereBecomesTheEngineDir) {
  write_file(path(), R"({"modelsDir":"/m","llamaServerPath":"/opt/tools/llama-server"})");
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.engineDir, "/opt/tools");
  EXPECT_EQ(c.llamaServerPath, "");
}

// The default engine folder once held the llama files directly. The program and its library go
// into the llama subfolder, while the archive, the note and the models folder stay put.
TEST_F(LoadConfig, OlderLayoutMovesOnlyLlamaRuntimeFilesAndDeletesNothing) {
  const fs::path root = local() / "bin";
  write_file(root / "llama-server", "exe");
  write_file(root / "libggml.so", "lib");
  write_file(root / "llama-b1.zip", "zip");
  write_file(root / "notes.txt", "mine");
  fs::create_directories(root / "models");
  write_file(path(), R"({"modelsDir":"/m","engineDir":")" + root.string() + R"("})");
  config::load_config(t.app().folders());
  EXPECT_EQ(read_file(root / "llama/llama-server"), "exe");
  EXPECT_EQ(read_file(root / "llama/libggml.so"), "lib");
  EXPECT_EQ(read_file(root / "llama-b1.zip"), "zip");
  EXPECT_EQ(read_file(root / "notes.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(root / "models"));

  // Once: what appears in the root later is not the older layout.
  write_file(root / "llama-server", "the user's own");
  write_file(root / "libggml.so", "the user's own");
  // The llama folder now exists, so a second move would overwrite the installed program with the
  // user's file.
  config::load_config(t.app().folders());
  EXPECT_EQ(read_file(root / "llama-server"), "the user's own");
  EXPECT_EQ(read_file(root / "libggml.so"), "the user's own");
  EXPECT_EQ(read_file(root / "llama/llama-server"), "exe");
}

// This folder lies outside the app's own, but it is known only through llamaServerPath, so its
// runtime files are moved. The same files under an explicit engineDir are left alone, as the next
// test shows.
TEST_F(LoadConfig, TheFolderTheLegacyFieldNamedIsMigrated) {
  testing_support::TempDir root;
  write_file(root / "llama-server", "exe");
  write_file(root / "libllama.so", "lib");
  write_file(root / "backup.tar.gz", "archive");
  write_file(path(), R"({"modelsDir":"/m","llamaServerPath":")" + (root / "llama-server").string() + R"("})");
  auto c = config::load_config(t.app().folders());
  EXPECT_EQ(c.engineDir, root.path().string());
  EXPECT_EQ(read_file(root / "llama/llama-server"), "exe");
  EXPECT_EQ(read_file(root / "llama/libllama.so"), "lib");
  EXPECT_EQ(read_file(root / "backup.tar.gz"), "archive");
}

// A folder the user chose holds what the user put there, a llama build of
// their own included: no start moves or deletes any of it.
TEST_F(LoadConfig, AFolderTheUserChoseIsLeftExactlyAsItIs) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    bool with_llama_folder;
  } cases[] = {
      {"a llama build with its libraries and archives", {"llama-server", "libllama.so", "libggml.so", "README.md", "b1.zip", "src.tar.gz", "old.tgz"}, false},
      {"the same beside an installed llama folder", {"llama-server", "libggml.so", "b1.zip"}, true},
      {"no llama program", {"libfoo.so", "backup.zip"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir root;
    // Every file holds its own name, so files that were swapped or overwritten are noticed as well
    // as missing ones.
    for (const auto& name : c.files) write_file(root / name, "user's " + name);
    if (c.with_llama_folder) fs::create_directories(root / "llama");
    write_file(path(), R"({"modelsDir":"/m","engineDir":")" + root.path().string() + R"("})");
    // Two starts, because the first may save the settings and the second then works from what it
    // left behind.
    for (int start = 0; start < 2; ++start) config::load_config(t.app().folders());
    for (const auto& name : c.files) EXPECT_EQ(read_file(root / name), "user's " + name) << name;
    // The subfolder may exist only where the test made it; an empty one created by loading would
    // fail here.
    EXPECT_EQ(fs::exists(root / "llama"), c.with_llama_folder);
  }
}

// A plain file already has the name the new folder needs, and a folder cannot be created over it.
// It has to be moved aside first and ends up inside as llama/llama, with its content intact.
TEST_F(LoadConfig, CollidingLlamaFileIsMovedIntoTheNewFolder) {
  const fs::path root = local() / "bin";
  write_file(root / "llama-server", "exe");
  write_file(root / "llama", "a file named llama");
  write_file(path(), R"({"modelsDir":"/m","engineDir":")" + root.string() + R"("})");
  config::load_config(t.app().folders());
  EXPECT_TRUE(fs::is_directory(root / "llama"));
  EXPECT_EQ(read_file(root / "llama/llama"), "a file named llama");
  EXPECT_EQ(read_file(root / "llama/llama-server"), "exe");
}

}  // namespace

namespace {

// A path that does not exist yet is accepted, as is a link that leads to a folder. A leading ~ is
// not expanded, so ~/models counts as relative. The value with a NUL is built with length 4, since
// it would otherwise stop at /m and be accepted; it is absolute, so the NUL alone causes the
// refusal.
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
    // A success is shown as "", which cannot be confused with a refusal because each expected
    // refusal has text.
    EXPECT_EQ(checked ? std::string() : checked.error().text, c.refusal);
  }
}

}  // namespace
