/*
 * Tests the desktop shell's behaviour without a real window, tray or event loop. Fakes of those
 * three record what the shell asks of them, and the fake loop keeps timed work until a test fires
 * it, so quitting can be followed step by step. Second starts, tray entries and quit requests go
 * in; emitted events, window state, tray marks and loop exits are checked. Work handed to the
 * runtime finishes on its own time, so those tests poll with a deadline.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "lib/app_shell.h"
#include "lib/tray_menu.h"
#include "node/wire.h"
#include "state/app.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

// Starts visible and counts calls to show(), so a test can tell a window that was left alone from
// one that was shown again.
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

struct FakeTray : shell::Tray {
  std::vector<bool> checks;  // every set_mode_checked, in order
  void set_mode_checked(bool full) override { checks.push_back(full); }
};

// Runs posted work at once, on the caller's thread; timed work waits until
// the test fires it.
struct FakeLoop : shell::UiLoop {
  FakeWindow window;
  bool windowed = true;
  bool has_tray = true;
  int quits = 0;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::optional<shell::TraySetup> tray_setup;
  // Not owned: the shell holds the tray it was given, and this pointer is good only while that
  // tray lives.
  FakeTray* tray = nullptr;
  void run() override {}
  void quit() override { ++quits; }
  void post(std::function<void()> fn) override { fn(); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    timers.emplace_back(delay, std::move(fn));
  }
  void fire_timers() {
    // The list is moved out first, so a callback that adds a timer does not disturb this loop; its
    // timer waits for the next call.
    auto due = std::move(timers);
    timers.clear();
    for (auto& [delay, fn] : due) fn();
  }
  shell::MainWindow* main_window() override { return windowed ? &window : nullptr; }
  bool has_window() const override { return windowed; }
  core::Result<std::unique_ptr<shell::Tray>> build_tray(shell::TraySetup setup) override {
    // Recorded even when no tray is built, so a test can see what was asked for.
    tray_setup = std::move(setup);
    // A null pointer inside a successful result means there is no tray here, which is not an
    // error.
    if (!has_tray) return std::unique_ptr<shell::Tray>();
    auto built = std::make_unique<FakeTray>();
    tray = built.get();
    return std::unique_ptr<shell::Tray>(std::move(built));
  }
};

class AppShellTest : public ::testing::Test {
 protected:
  testing_support::TestApp t;
  FakeLoop loop;
  shell::DeepLinks links;
  // Built from the three members above, so it has to be declared after them; it is also destroyed
  // before them.
  lib::AppShell sh{t.app(), loop, links};

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : t.events()) names.push_back(e.name);
    return names;
  }
};

TEST_F(AppShellTest, ADeepLinkSecondStartReachesThePageOnly) {
  // The list is the second process's command line, program name first, followed by its working
  // directory.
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
  // Two links at once are not taken as a deep link; neither of them is passed on.
  lib::on_second_start(sh, {{"velmorastic", "velmorastic://a", "velmorastic://b"}, "/"});
  EXPECT_TRUE(t.events().empty());
  EXPECT_FALSE(loop.window.visible);
  lib::on_second_start(sh, {{"velmorastic", "--show"}, "/"});
  EXPECT_TRUE(loop.window.visible);
  EXPECT_TRUE(t.events().empty());
}

// The loop is not blocked for the page's moment: it ends on a timer, and the
// window being open does not stop it.
TEST_F(AppShellTest, QuitEmitsAppQuitAndEndsTheLoopOnATimer) {
  const auto start = std::chrono::steady_clock::now();
  lib::quit_application(sh);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "no sleep on the loop";
  EXPECT_EQ(event_names(), std::vector<std::string>{"app-quit"});
  EXPECT_TRUE(t.events()[0].payload.is_null());
  // The event is out but the loop still runs, which leaves the page 300 ms to react to it.
  EXPECT_EQ(loop.quits, 0);
  ASSERT_EQ(loop.timers.size(), 1u);
  EXPECT_EQ(loop.timers[0].first, std::chrono::milliseconds(300));
  loop.fire_timers();
  EXPECT_EQ(loop.quits, 1);
  EXPECT_TRUE(loop.window.visible) << "the window is left as it is";
}

// Sharing, the exit waits for the node to go offline (deregister sent) and
// no longer; the timer only backs that up.
TEST_F(AppShellTest, QuitWhileSharingEndsTheLoopOnceTheNodeIsOffline) {
  testing_support::use_short_waits();
  testing_support::Wire wire{t};
  // Having a node id is what makes the app count as sharing, so the quit takes the longer path.
  t.state().node_id.set(9);
  lib::quit_application(sh);
  EXPECT_EQ(event_names(), std::vector<std::string>{"app-quit"});
  ASSERT_EQ(loop.timers.size(), 1u);
  // This fake never fires the timer by itself, so the loop exit seen below must come from the node
  // going offline.
  EXPECT_EQ(loop.timers[0].first, std::chrono::seconds(10));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loop.quits == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(loop.quits, 1);
  EXPECT_FALSE(t.state().node_id.get());
  std::vector<std::string> types;
  // The order matters: a final heartbeat goes out before the deregister.
  for (const auto& m : wire.take_parsed()) types.push_back(m["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"heartbeat", "deregister"}));
}

TEST_F(AppShellTest, ASecondQuitEndsTheLoopAtOnce) {
  int ended = 0;
  // Replaces the real process exit with a counter; otherwise the second quit would end the test
  // program.
  sh.end_process_now = [&ended] { ++ended; };
  lib::quit_application(sh);
  EXPECT_EQ(loop.quits, 0);
  EXPECT_EQ(ended, 0);
  lib::quit_application(sh);
  // The first quit's timer was never fired, so this exit comes from the second request alone. That
  // request also ends the process and emits no second event.
  EXPECT_EQ(loop.quits, 1);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(event_names(), std::vector<std::string>{"app-quit"});
}

TEST_F(AppShellTest, AQuitAfterTheLoopEndedEndsTheProcess) {
  int ended = 0;
  sh.end_process_now = [&ended] { ++ended; };
  // With the loop gone, neither a timer nor a posted call would run any more, so the quit goes
  // straight to ending the process and emits nothing.
  sh.loop_ended.store(true);
  lib::quit_application(sh);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(event_names().empty());
}

TEST_F(AppShellTest, TheTrayStartsCheckedAsTheModeIsAndHeadlessHasNone) {
  // Set before the tray is built, because the initial mark is taken from this state at that
  // moment.
  t.state().concurrency_full.set(true);
  ASSERT_TRUE(lib::build_tray(sh));
  ASSERT_TRUE(loop.tray_setup);
  EXPECT_TRUE(loop.tray_setup->full);
  EXPECT_TRUE(loop.tray_setup->on_menu);
  // The shell must keep the very tray the loop built, as later mark changes go through it.
  EXPECT_EQ(sh.tray.get(), loop.tray);

  FakeLoop headless;
  headless.has_tray = false;
  lib::AppShell bare{t.app(), headless, links};
  ASSERT_TRUE(lib::build_tray(bare));
  EXPECT_EQ(bare.tray, nullptr);
  lib::on_tray_menu_event(bare, "mode_full");  // no tray to check: nothing breaks
}

TEST_F(AppShellTest, TrayMenuShowsQuitsAndIgnoresUnknownIds) {
  ASSERT_TRUE(lib::build_tray(sh));
  loop.window.visible = false;
  // Goes through the callback the shell gave to the tray, which proves that it is connected; the
  // calls below use the handler directly.
  loop.tray_setup->on_menu("show");
  EXPECT_TRUE(loop.window.visible);
  EXPECT_EQ(loop.window.shows, 1);

  // Ids are matched exactly, including case, so near misses must cause no event, timer or mark.
  for (const char* id : {"", "Show", "QUIT", "mode", "separator"}) {
    SCOPED_TRACE(id);
    lib::on_tray_menu_event(sh, id);
  }
  EXPECT_TRUE(t.events().empty());
  EXPECT_TRUE(loop.timers.empty());
  EXPECT_TRUE(loop.tray->checks.empty());

  lib::on_tray_menu_event(sh, "quit");  // with the window visible
  EXPECT_EQ(event_names(), std::vector<std::string>{"app-quit"});
  loop.fire_timers();
  EXPECT_EQ(loop.quits, 1);
}

// A mode entry moves the marks at once, then the switch runs on the runtime;
// the entry of the mode in force still runs it (and it does nothing).
TEST_F(AppShellTest, TrayModeEntriesCheckAtOnceAndSwitchInTheBackground) {
  ASSERT_TRUE(lib::build_tray(sh));
  lib::on_tray_menu_event(sh, "mode_full");
  // Checked before any waiting, so the mark cannot depend on the switch having finished.
  EXPECT_EQ(loop.tray->checks, std::vector<bool>{true});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (event_names().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(t.state().concurrency_full.get());
  ASSERT_EQ(event_names(), std::vector<std::string>{"concurrency-mode-changed"});
  EXPECT_EQ(t.events()[0].payload, (nlohmann::json{{"mode", "full"}}));
  // The choice is saved as well; by the time the event is seen, both the state and the config file
  // hold the new mode.
  EXPECT_EQ(config::load_config(t.app().folders()).concurrencyMode, "full");

  lib::on_tray_menu_event(sh, "mode_full");
  EXPECT_EQ(loop.tray->checks, (std::vector<bool>{true, true}));
  // Leaves time for an unwanted second event to arrive; the marks were set again, but the switch
  // finds nothing to change.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(t.events().size(), 1u) << "the mode in force switches nothing";
}

TEST_F(AppShellTest, TheCheckMarksFollowTheModeEventOnly) {
  ASSERT_TRUE(lib::build_tray(sh));
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  // Wraps the page's listener: the returned sink looks at an event for the tray and passes it on
  // unchanged.
  auto sink = lib::with_tray_listener(sh, [&](std::string_view name, const nlohmann::json& payload) {
    seen.emplace_back(std::string(name), payload);
  });
  sink("concurrency-mode-changed", {{"mode", "full"}});
  sink("concurrency-mode-changed", {{"mode", "idle"}});
  // From here on nothing may move the marks: the mode has the wrong case, is a number or is
  // missing, or the event has another name. A null payload must not throw either.
  sink("concurrency-mode-changed", {{"mode", "FULL"}});
  sink("concurrency-mode-changed", {{"mode", 1}});
  sink("concurrency-mode-changed", nullptr);
  sink("model-status-changed", {{"mode", "full"}});
  EXPECT_EQ(loop.tray->checks, (std::vector<bool>{true, false}));
  EXPECT_EQ(seen.size(), 6u) << "every event still reaches the pages";
}

}  // namespace
