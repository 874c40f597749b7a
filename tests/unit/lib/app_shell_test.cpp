#include <chrono>

#include <gtest/gtest.h>

#include "lib/app_shell.h"
#include "support/test_support.h"

namespace {

struct FakeWindow : shell::MainWindow {
  bool visible = true;
  int shows = 0;
  void show() override {
    visible = true;
    ++shows;
  }
  void hide() override { visible = false; }
  bool is_visible() const override { return visible; }
  void hide_on_close() override {}
  std::string choose_folder(const std::string&) override { return {}; }
};

// Runs posted work at once, on the caller's thread.
struct FakeLoop : shell::UiLoop {
  FakeWindow window;
  bool has_window = true;
  int quits = 0;
  void run() override {}
  void quit() override { ++quits; }
  void post(std::function<void()> fn) override { fn(); }
  shell::MainWindow* main_window() override { return has_window ? &window : nullptr; }
};

class AppShellTest : public ::testing::Test {
 protected:
  testing_support::TestApp t;
  FakeLoop loop;
  shell::DeepLinks links;
  lib::AppShell sh{t.app(), loop, links};

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : t.events()) names.push_back(e.name);
    return names;
  }
};

TEST_F(AppShellTest, ADeepLinkSecondStartReachesThePageOnly) {
  lib::on_second_start(sh, {{"/usr/bin/velmorastic", "velmorastic://cb?wechat_bind=success"}, "/"});
  ASSERT_EQ(t.events().size(), 1u);
  EXPECT_EQ(t.events()[0].name, "deep-link://new-url");
  EXPECT_EQ(t.events()[0].payload, nlohmann::json::array({"velmorastic://cb?wechat_bind=success"}));
  EXPECT_EQ(links.current(), (std::vector<std::string>{"velmorastic://cb?wechat_bind=success"}));
  EXPECT_EQ(loop.window.shows, 0) << "the window is neither shown nor focused";
}

TEST_F(AppShellTest, OtherSecondStartsDoNothingButShow) {
  loop.window.visible = false;
  lib::on_second_start(sh, {{"velmorastic"}, "/"});
  lib::on_second_start(sh, {{"velmorastic", "velmorastic://a", "velmorastic://b"}, "/"});
  EXPECT_TRUE(t.events().empty());
  EXPECT_FALSE(loop.window.visible);
  lib::on_second_start(sh, {{"velmorastic", "--show"}, "/"});
  EXPECT_TRUE(loop.window.visible);
  EXPECT_TRUE(t.events().empty());
}

TEST_F(AppShellTest, AnExitRequestWhileVisibleHidesTheWindowInstead) {
  lib::on_exit_requested(sh);
  EXPECT_FALSE(loop.window.visible);
  EXPECT_EQ(loop.quits, 0);
  lib::on_exit_requested(sh);  // now hidden: the exit proceeds
  EXPECT_EQ(loop.quits, 1);
  loop.has_window = false;
  lib::on_exit_requested(sh);
  EXPECT_EQ(loop.quits, 2);
}

TEST_F(AppShellTest, QuitEmitsAppQuitAndWaitsBeforeTheExitRequest) {
  const auto start = std::chrono::steady_clock::now();
  lib::quit_application(sh, false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(event_names(), std::vector<std::string>{"app-quit"});
  EXPECT_TRUE(t.events()[0].payload.is_null());
  // The tray's quit with the window open only hides it; a second one exits.
  EXPECT_EQ(loop.quits, 0);
  EXPECT_FALSE(loop.window.visible);
  lib::quit_application(sh, false);
  EXPECT_EQ(loop.quits, 1);
}

TEST_F(AppShellTest, ASignalQuitsEvenWithTheWindowOpen) {
  lib::quit_application(sh, true);
  EXPECT_EQ(loop.quits, 1);
  EXPECT_EQ(event_names(), std::vector<std::string>{"app-quit"});
}

}  // namespace
