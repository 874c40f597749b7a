/*
 * Turns file errors, given as an errno or as the system's text, into the sentence a user is shown,
 * and checks that the system's own words are kept for the log.
 */
#include "download/failure_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/test_support.h"

namespace {

// By the errno where it is known, by the system's text where only that is.
TEST(FailureTexts, FileFailuresInTheUsersWords) {
  const struct {
    int error;
    std::string_view said;
  } cases[] = {
      {ENOSPC, download::texts::disk_full},      {EDQUOT, download::texts::disk_full},
      {EACCES, download::texts::no_write_access}, {EPERM, download::texts::no_write_access},
      {EROFS, download::texts::no_write_access},  {EIO, download::texts::disk_failed},
      {0, download::texts::disk_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(download::file_failure_text(c.error), c.said);
    // With errno 0 the cause is unknown, and strerror(0) describes success, so the text form is
    // tried only for real errors.
    if (c.error != 0) {
      EXPECT_EQ(download::file_failure_text(std::string_view(std::strerror(c.error))), c.said);
    }
  }
  // Text that matches no known errno gets the same sentence as errno 0.
  EXPECT_EQ(download::file_failure_text(std::string_view("Write failed")), download::texts::disk_failed);
}

TEST(FailureTexts, TheCauseIsLoggedBesideTheUsersText) {
  testing_support::LogCapture logs;
  const auto error = download::told_file_failure(core::Error{std::strerror(ENOSPC)});
  EXPECT_EQ(error.text, download::texts::disk_full);
  EXPECT_TRUE(logs.contains(std::string(download::texts::disk_full) + "（" + std::strerror(ENOSPC) + "）"));
}

}  // namespace
