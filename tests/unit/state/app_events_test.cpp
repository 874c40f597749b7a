/*
 * Follows events from emit to the listeners in the program and to the page. A subscription object
 * decides how long a listener hears its event, and may be ended after its app is gone.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/app.h"
#include "support/test_support.h"

namespace {

using testing_support::TestApp;

TEST(AppListeners, GetTheirEventOnlyWhileSubscribedAndThePageStillGetsIt) {
  TestApp t;
  std::vector<std::string> heard;
  auto subscription = t.app().listen("recovery-register-acked", [&](const nlohmann::json& p) { heard.push_back(p.dump()); });
  // Must stay silent throughout: its event is not emitted.
  auto other = t.app().listen("node-evicted", [&](const nlohmann::json&) { heard.push_back("other"); });
  t.app().emit("recovery-register-acked", nlohmann::json{{"success", true}});
  subscription.end();
  t.app().emit("recovery-register-acked", nlohmann::json{{"success", false}});
  EXPECT_EQ(heard, std::vector<std::string>{R"({"success":true})"});
  EXPECT_EQ(t.events().size(), 2u);  // both reached the page as well
}

TEST(AppListeners, ASubscriptionThatOutlivesItsAppEndsHarmlessly) {
  state::EventSubscription kept;
  {
    TestApp t;
    kept = t.app().listen("x", [](const nlohmann::json&) {});
  }
  // The app was destroyed with the block above, so the subscription must not reach back into it.
  kept.end();
  SUCCEED();
}

}  // namespace
