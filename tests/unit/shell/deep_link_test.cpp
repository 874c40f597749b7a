/*
 * Checks how a link of the program's own scheme gets in and how the scheme is registered with the
 * desktop. A link is taken from the command line only if it is the single argument, and the holder
 * then keeps the latest one. Registration writes a desktop entry whose Exec line quotes the
 * executable path, and leaves the file alone when it would not change.
 */
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "shell/deep_link.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(DeepLink, OnlyTheProgramAndOneUrlOfOurScheme) {
  // Only the scheme is brought to lower case. A colon must follow it, so the bare word and a
  // longer scheme such as velmorasticx fail. Two links, spaces and line breaks are refused
  // outright, not cleaned up.
  const struct { std::vector<std::string> argv; std::optional<std::string> want; } cases[] = {
      {{"/usr/bin/velmorastic", "velmorastic://cb?wechat_bind=success"}, "velmorastic://cb?wechat_bind=success"},
      {{"velmorastic", "velmorastic://cb?wechat_error=access_denied"}, "velmorastic://cb?wechat_error=access_denied"},
      {{"velmorastic", "VelmoRastic://cb"}, "velmorastic://cb"},  // schemes are case-insensitive
      {{"velmorastic", "velmorastic:cb"}, "velmorastic:cb"},
      {{"velmorastic"}, std::nullopt},
      {{"velmorastic", "velmorastic://a", "velmorastic://b"}, std::nullopt},
      {{"velmorastic", "--show"}, std::nullopt},
      {{"velmorastic", "https://example.com"}, std::nullopt},
      {{"velmorastic", "velmorasticx://cb"}, std::nullopt},
      {{"velmorastic", "velmorastic"}, std::nullopt},
      {{"velmorastic", "velmorastic://cb?a=1 b"}, std::nullopt},
      {{"velmorastic", "velmorastic://cb\n"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(shell::deep_link_from_args(c.argv), c.want);
  }
}

TEST(DeepLink, CurrentHoldsTheLastLink) {
  shell::DeepLinks links;
  EXPECT_EQ(links.current(), std::nullopt);
  links.set_current("velmorastic://a");
  links.set_current("velmorastic://b");
  // The second link replaces the first; the list holds one entry, not a history.
  EXPECT_EQ(links.current(), (std::vector<std::string>{"velmorastic://b"}));
}

TEST(DeepLink, DesktopEntryQuotesTheExecutable) {
  auto plain = shell::desktop_entry_text("/opt/velmorastic/velmorastic");
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("Exec=\"/opt/velmorastic/velmorastic\" %u\n"), std::string::npos);
  EXPECT_NE(plain->find("MimeType=x-scheme-handler/velmorastic;\n"), std::string::npos);

  // Inside quotes ", `, $ and \ are escaped for Exec, then \ again for the
  // file's string escaping; % is doubled.
  auto odd = shell::desktop_entry_text(R"(/home/a b/$x`"\100%/velmorastic)");
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->find(R"(Exec="/home/a b/\\$x\\`\\"\\\\100%%/velmorastic" %u)"), std::string::npos) << *odd;

  // A line break in the path would start a second Exec line in the entry, so no text is produced
  // at all.
  EXPECT_FALSE(shell::desktop_entry_text("/tmp/a\nExec=evil/velmorastic"));
}

TEST(DeepLink, RegistrationWritesTheEntryOnce) {
  testing_support::TempDir dir;
  const fs::path apps = dir / "share/applications";
  // The applications folder does not exist yet, so registration has to create it.
  ASSERT_TRUE(shell::register_scheme(apps, "/opt/v/velmorastic"));
  const fs::path entry = apps / "com.velmorastic.supply-client.desktop";
  ASSERT_TRUE(fs::exists(entry));
  const auto first = fs::last_write_time(entry);
  // Leaves time for the clock to move on, so that a rewrite would show as a later timestamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(shell::register_scheme(apps, "/opt/v/velmorastic"));
  EXPECT_EQ(fs::last_write_time(entry), first) << "unchanged entry is not rewritten";
  // A changed path, as after the program was moved, must update the entry, or links would still
  // start the old location.
  ASSERT_TRUE(shell::register_scheme(apps, "/opt/w/velmorastic"));
  EXPECT_NE(testing_support::read_file(entry).find("/opt/w/velmorastic"), std::string::npos);
}

}  // namespace
