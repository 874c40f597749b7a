/*
 * Feeds argument lists to the command line parser and checks the options it returns or the error
 * text it fills in. A table covers accepted and refused lists, and a second test covers help,
 * version, the wording for an unknown option and the usage text.
 */
#include <gtest/gtest.h>

#include "lib/run.h"

namespace {

TEST(RunOptions, ReadsTheFlagsAndLeavesOtherArguments) {
  const struct {
    std::vector<std::string> argv;
    bool ok, headless, show;
    // An absent port and port 0 are different results: the first leaves the optional empty, the
    // second is a value the user gave. The upper edge is 65535, so 65536 is refused instead of
    // wrapping to 0.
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
      {{"velmorastic", "--bogus"}, false, false, false, std::nullopt},
      {{"velmorastic", "--headles"}, false, false, false, std::nullopt},
      {{"velmorastic", "-x", "velmorastic://cb"}, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::string error;
    auto o = lib::parse_run_options(c.argv, error);
    // Ends the test on a mismatch, so the code below reads the options just where parsing was
    // meant to succeed.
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

TEST(RunOptions, HelpAndVersionAreReadAndAnUnknownOptionIsNamed) {
  std::string error;
  // Help is recognised after another valid option as well as alone.
  auto help = lib::parse_run_options({"velmorastic", "--headless", "-h"}, error);
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  EXPECT_TRUE(lib::parse_run_options({"velmorastic", "--help"}, error)->help);
  auto version = lib::parse_run_options({"velmorastic", "--version"}, error);
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->version);
  EXPECT_FALSE(version->help);

  // A flag missing its last letter is not completed to the full one.
  EXPECT_FALSE(lib::parse_run_options({"velmorastic", "--headles"}, error));
  EXPECT_EQ(error, "unknown option: --headles (velmorastic --help lists the options)");

  // Every option the parser takes has its line in the usage.
  const std::string usage = lib::usage_text();
  for (const char* flag : {"--headless", "--ui-port N", "--show", "--version", "-h, --help"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
