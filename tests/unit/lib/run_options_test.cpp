#include <gtest/gtest.h>

#include "lib/run.h"

namespace {

TEST(RunOptions, ReadsTheFlagsAndLeavesOtherArguments) {
  const struct {
    std::vector<std::string> argv;
    bool ok, headless, show;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {{"velmorastic"}, true, false, false, std::nullopt},
      {{"velmorastic", "--headless"}, true, true, false, std::nullopt},
      {{"velmorastic", "--ui-port", "8123", "--show"}, true, false, true, 8123},
      {{"velmorastic", "--ui-port=0"}, true, false, false, 0},
      {{"velmorastic", "velmorastic://cb?wechat_bind=success"}, true, false, false, std::nullopt},
      {{"velmorastic", "--ui-port"}, false, false, false, std::nullopt},
      {{"velmorastic", "--ui-port", "65536"}, false, false, false, std::nullopt},
      {{"velmorastic", "--ui-port=80x"}, false, false, false, std::nullopt},
      {{"velmorastic", "--ui-port", "-1"}, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::string error;
    auto o = lib::parse_run_options(c.argv, error);
    ASSERT_EQ(o.has_value(), c.ok);
    if (!o) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(o->headless, c.headless);
    EXPECT_EQ(o->show, c.show);
    EXPECT_EQ(o->ui_port, c.port);
  }
}

}  // namespace
