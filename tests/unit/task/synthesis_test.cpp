/*
 * Checks three helpers of the synthesis task by comparing their results with fixed values: the
 * name of a reference file, a time limit in seconds, and the message for a failed upload.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "task/synthesis.h"

namespace {

TEST(ReferenceFileName, TakesAShortExtensionOfTheKey) {
  // The extension is what follows the last dot, or the whole key if it has none. Five characters
  // ("image") are accepted; six ("images") or none ("in/a.") give png.
  const struct {
    std::optional<std::string> key;
    const char* want;
  } cases[] = {
      {"in/a.jpeg", "sd-ref-t1.jpeg"},
      {"webp", "sd-ref-t1.webp"},
      {"image", "sd-ref-t1.image"},
      {"images", "sd-ref-t1.png"},
      {"in/a.", "sd-ref-t1.png"},
      {"a.tiff12", "sd-ref-t1.png"},
      {std::nullopt, "sd-ref-t1.png"},
      {"x./..", "sd-ref-t1.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("(none)"));
    EXPECT_EQ(task::reference_file_name("t1", c.key), c.want);
  }
  // Platform ids never leave the task folder.
  EXPECT_EQ(task::reference_file_name("../../etc/x", std::string("a./b")), "sd-ref-_.._.._etc_x._b");
}

TEST(SynthesisTimeout, AddsThirtySecondsToASetLimit) {
  EXPECT_EQ(task::synthesis_timeout_secs(120), 150u);
  EXPECT_EQ(task::synthesis_timeout_secs(1), 31u);
  EXPECT_EQ(task::synthesis_timeout_secs(0), 330u);
  EXPECT_EQ(task::synthesis_timeout_secs(-1), 330u);
}

TEST(UploadFailure, QuotesTheStatusAndTwoHundredCharacters) {
  std::string body = "<?xml version=\"1.0\"?><Error>";
  while (body.size() < 600) body += "拒";
  const auto text = task::upload_status_failure("http://h/o.png?sig=1", 403, body);
  // The ASCII start is 28 characters, so 172 more make 200. Each 拒 takes three bytes, so a cut at
  // 200 bytes would fail here.
  const std::string expected_body = body.substr(0, 28) + [] {
    std::string s;
    for (int i = 0; i < 172; ++i) s += "拒";
    return s;
  }();
  EXPECT_EQ(text, "产物上传失败: PUT http://h/o.png?sig=1 403 Forbidden " + expected_body);
  EXPECT_EQ(task::upload_status_failure("u", 599, ""), "产物上传失败: PUT u 599 <unknown status code> ");
}

}  // namespace
