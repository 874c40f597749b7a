/*
 * Runs shell::open_log_dir on a temporary app and compares three things: the JSON answer, the
 * folder on disk and what the stub opener recorded. The flag passed in decides whether the folder
 * is handed to the opener or just created and named in the answer. Two further cases separate a
 * folder that cannot be made from an opener that cannot be started, by the start of the error
 * text.
 */
#include "shell/log_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/stub_opener.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

class LogFolderTest : public ::testing::Test {
 protected:
  fs::path logs() { return t.app().folders().roaming / "logs"; }

  // Declared before the app, so it is built first and destroyed last.
  testing_support::StubOpener opener;
  testing_support::TestApp t;
};

TEST_F(LogFolderTest, CreatesTheMissingFolderAndOpensIt) {
  ASSERT_FALSE(fs::exists(t.app().folders().roaming));  // a fresh machine
  auto r = shell::open_log_dir(t.app(), true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (nlohmann::json{{"opened", true}, {"path", logs().string()}}));
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_TRUE(fs::is_empty(logs()));
  EXPECT_EQ(opener.recorded(), "1\n" + logs().string() + "\n");

  // An existing folder is opened as it is.
  opener.clear();
  testing_support::write_file(logs() / "Velmorastic.log", "line\n");
  ASSERT_TRUE(shell::open_log_dir(t.app(), true));
  EXPECT_EQ(opener.recorded(), "1\n" + logs().string() + "\n");
}

// Headless the file manager would open on the server, out of the user's
// sight: the page gets the path instead.
TEST_F(LogFolderTest, WithoutADesktopTheFolderIsMadeAndOnlyItsPathAnswered) {
  auto r = shell::open_log_dir(t.app(), false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (nlohmann::json{{"opened", false}, {"path", logs().string()}}));
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_EQ(opener.recorded(200), "");
}

TEST_F(LogFolderTest, AFileInTheWayIsNotOpened) {
  // A plain file takes the folder's own path, so creating the directory there must fail.
  testing_support::write_file(logs(), "not a folder");
  auto r = shell::open_log_dir(t.app(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("无法创建日志目录: ")) << r.error().text;
  EXPECT_EQ(opener.recorded(200), "");
}

TEST_F(LogFolderTest, AMissingOpenerFailsAndTheFolderStays) {
  opener.hide();
  auto r = shell::open_log_dir(t.app(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("打开日志目录失败: ")) << r.error().text;
  // The folder is made before the opener is tried, so a failed opening does not undo it.
  EXPECT_TRUE(fs::is_directory(logs()));
}

}  // namespace
