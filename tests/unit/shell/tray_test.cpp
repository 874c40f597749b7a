/*
 * Covers two parts of the tray code that need no desktop. mode_from_payload turns a JSON text into
 * full, idle or no answer, and must give no answer for malformed input instead of failing.
 * HeadlessLoop runs posted and timed work on the thread that calls run, until quit is called.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/tray.h"
#include "shell/ui_loop.h"

namespace {

TEST(TrayModePayload, OnlyTheTwoModeTextsCount) {
  const struct {
    std::string payload;
    // true for full, false for idle, empty when the payload is to be ignored.
    std::optional<bool> want;
  } cases[] = {
      {R"({"mode":"full"})", true},
      {R"({"mode":"idle"})", false},
      {R"({"mode":"idle","extra":1})", false},
      {R"({"mode":"FULL"})", std::nullopt},  // exact texts
      {R"({"mode":"Idle"})", std::nullopt},
      {R"({"mode":""})", std::nullopt},
      {R"({"mode":1})", std::nullopt},
      {R"({"mode":null})", std::nullopt},
      {R"({"mode":["full"]})", std::nullopt},
      {R"({"Mode":"full"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("full")", std::nullopt},
      {R"(["full"])", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"mode\":\"full\"", std::nullopt},  // not JSON
      {"mode=full", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(shell::mode_from_payload(c.payload), c.want);
  }
}

// Timed work waits for its time while posted work runs at once, and the loop
// serves both from one thread.
TEST(HeadlessLoopTimers, TimedWorkRunsLaterWithoutHoldingTheLoop) {
  shell::HeadlessLoop loop;
  std::vector<std::string> order;  // written on the loop thread only
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration quit_after{};
  // Posted first but due last, so the order list shows that due time decides and not the order of
  // posting. The work falls at about 0, 50, 80 and 150 ms.
  loop.post_after(std::chrono::milliseconds(150), [&] {
    order.push_back("late");
    quit_after = std::chrono::steady_clock::now() - start;
    loop.quit();
  });
  loop.post_after(std::chrono::milliseconds(50), [&] { order.push_back("soon"); });
  loop.post([&] { order.push_back("now 1"); });
  loop.post([&] { order.push_back("now 2"); });
  // Posts from another thread while the loop is waiting for the 150 ms timer, which must not delay
  // it.
  std::thread late_poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    loop.post([&] { order.push_back("posted meanwhile"); });
  });
  loop.run();
  late_poster.join();
  EXPECT_EQ(order, (std::vector<std::string>{"now 1", "now 2", "soon", "posted meanwhile", "late"}));
  EXPECT_GE(quit_after, std::chrono::milliseconds(150));
}

TEST(HeadlessLoopTimers, HasNoTray) {
  shell::HeadlessLoop loop;
  auto tray = loop.build_tray({});
  ASSERT_TRUE(tray);
  // Having no tray is a success with a null pointer, not an error.
  EXPECT_EQ(*tray, nullptr);
}

}  // namespace
