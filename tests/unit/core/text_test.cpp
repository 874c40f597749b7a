#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskPhone, KeepsAtMostThreeLeadingBytesAndNoHalfCharacter) {
  const struct {
    const char* phone;
    const char* want;
  } cases[] = {
      {"13800138000", "138****"},
      {"1234567", "123****"},
      {"123456", "12****"},
      {"12345", "1****"},
      {"1234", "****"},
      {"", "****"},
      {"+8613800138000", "+86****"},
      {"1\xE4\xB8\x80" "0000000", "1****"},  // the third byte falls inside a character
      {"\xE4\xB8\x80" "0000000", "\xE4\xB8\x80****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    EXPECT_EQ(core::mask_phone(c.phone), c.want);
  }
}

}  // namespace
